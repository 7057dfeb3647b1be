#include "server/core/blocking_monitor.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace korvel::server {

// One thread's state as the monitor sees it. Written by its thread, read by the monitor; kept on
// a cache line of its own so that threads entering regions never share one.
struct alignas(64) BlockingSlot {
  explicit BlockingSlot(BlockingMonitor& owner) : monitor(owner) {}
  BlockingMonitor& monitor;
  // When the thread entered the region it is in (steady clock, nanoseconds); 0 outside one.
  std::atomic<std::int64_t> since{0};
  // Regions entered so far: the monitor tells an idle loop from a busy one by it.
  std::atomic<std::uint64_t> entries{0};
  // The thread's kernel ID, set as it starts.
  std::atomic<pid_t> tid{0};
  // The start of the long region the monitor saw asleep in the kernel. The monitor's own, under
  // its mutex.
  std::int64_t asleepSince = 0;
  // A spare's: waiting aside, and called back from there. Under the monitor's mutex.
  bool aside = false;
  bool calledBack = false;
  // Aside and not yet called back: it does not run the loop.
  bool Waiting() const { return aside && !calledBack; }
};

namespace {

// The slot of the worker running on this thread, if any. Per thread by nature: a region must
// find its thread's slot without a lookup, and this is the only state of its kind.
thread_local BlockingSlot* currentSlot = nullptr;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A spare waits for work this long at a time, so that it is soon free to stand aside even when
// the loop is quiet.
constexpr std::chrono::nanoseconds kSpareWaitStep = std::chrono::milliseconds(50);

// Whether the thread is only waiting for a core (state R) rather than asleep in the kernel on a
// device, a lock or the network. A region that is long because the machine is busy is not
// blocked, and another thread could not run either. Unknown counts as asleep.
bool WaitingForACore(pid_t tid) {
  if (tid == 0) return false;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 512> text{};
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return false;
  // "tid (name) S ...": the name may hold anything, so the state follows its last ')'.
  const std::string_view stat(text.data(), static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] == 'R';
}

}  // namespace

BlockingRegion::BlockingRegion() : slot_(currentSlot) {
  // Outside a worker, or inside a region already: the outer region is the one that counts.
  if (slot_ == nullptr || slot_->since.load(std::memory_order_relaxed) != 0) {
    slot_ = nullptr;
    return;
  }
  slot_->entries.store(slot_->entries.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  // Ordered with the monitor's parking: either it sees this region or this sees it parked.
  slot_->since.store(NowNs(), std::memory_order_seq_cst);
  if (slot_->monitor.parked_.load(std::memory_order_seq_cst)) slot_->monitor.Rouse();
}

BlockingRegion::~BlockingRegion() {
  if (slot_ != nullptr) slot_->since.store(0, std::memory_order_release);
}

BlockingMonitor::Worker::Worker(BlockingMonitor& monitor)
    : monitor_(monitor), slot_(monitor.Register()) {
  slot_->tid = ::gettid();
  currentSlot = slot_.get();
}

BlockingMonitor::Worker::~Worker() {
  currentSlot = nullptr;
  monitor_.Unregister(slot_);
}

BlockingMonitor::BlockingMonitor(Settings settings, RunFor runFor, HandBack handBack)
    : settings_(settings),
      runFor_(std::move(runFor)),
      handBack_(std::move(handBack)),
      monitor_([this] { Watch(); }) {}

BlockingMonitor::~BlockingMonitor() { Stop(); }

std::shared_ptr<BlockingSlot> BlockingMonitor::Register() {
  auto slot = std::make_shared<BlockingSlot>(*this);
  const std::lock_guard lock(mutex_);
  slots_.push_back(slot);
  return slot;
}

void BlockingMonitor::Unregister(const std::shared_ptr<BlockingSlot>& slot) {
  const std::lock_guard lock(mutex_);
  slots_.remove(slot);
}

void BlockingMonitor::Rouse() {
  if (!parked_.exchange(false)) return;
  const std::lock_guard lock(mutex_);
  wake_.notify_all();
}

void BlockingMonitor::Stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ && !monitor_.joinable()) return;
    stopping_ = true;
    parked_ = false;
    wake_.notify_all();
    callBack_.notify_all();
  }
  if (monitor_.joinable()) monitor_.join();
  // No spare starts or retires past here but by returning from its loop.
  for (auto& spare : spareThreads_) {
    if (spare.joinable()) spare.join();
  }
  spareThreads_.clear();
}

std::size_t BlockingMonitor::Spares() const {
  const std::lock_guard lock(mutex_);
  return spares_;
}

std::size_t BlockingMonitor::SparesAside() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) { return slot->aside; }));
}

std::uint64_t BlockingMonitor::SparesStarted() const {
  const std::lock_guard lock(mutex_);
  return sparesStarted_;
}

void BlockingMonitor::Watch() {
  std::unique_lock lock(mutex_);
  std::uint64_t lastEntries = 0;
  std::int64_t lastActive = NowNs();
  while (!stopping_) {
    wake_.wait_for(lock, settings_.tick);
    if (stopping_) break;
    JoinRetired();
    const std::int64_t now = NowNs();
    std::uint64_t entries = 0;
    bool inside = false;
    for (const auto& slot : slots_) {
      entries += slot->entries.load(std::memory_order_relaxed);
      inside = inside || slot->since.load(std::memory_order_relaxed) != 0;
    }
    if (entries != lastEntries || inside) lastActive = now;
    lastEntries = entries;
    for (std::size_t wanted = SparesWanted(now); wanted > 0; --wanted) StartSpare();
    if (now - lastActive < settings_.idleSpell.count()) continue;
    // Nothing has blocked for a while: sleep until a region begins.
    parked_.store(true, std::memory_order_seq_cst);
    const bool begun = std::any_of(slots_.begin(), slots_.end(), [](const auto& slot) {
      return slot->since.load(std::memory_order_seq_cst) != 0;
    });
    if (begun) {
      parked_ = false;
      continue;
    }
    wake_.wait(lock, [this] { return stopping_ || !parked_.load(); });
    lastActive = NowNs();
  }
}

std::size_t BlockingMonitor::SparesWanted(std::int64_t now) {
  std::size_t blocked = 0;
  std::size_t waiting = 0;
  for (const auto& slot : slots_) {
    if (Blocked(*slot, now)) {
      ++blocked;
    } else if (slot->Waiting()) {
      ++waiting;
    }
  }
  if (blocked != 0) lastBlocked_ = now;
  const std::size_t free = slots_.size() - blocked - waiting;
  const std::size_t running = spares_ - waiting;
  const bool calm = now - lastBlocked_ >= settings_.calmSpell.count();
  askedAside_.store(
      calm && free > settings_.threads ? std::min(free - settings_.threads, running) : 0,
      std::memory_order_relaxed);
  if (blocked == 0 || free >= settings_.threads) return 0;
  const std::size_t missing = settings_.threads - free;
  std::size_t wanted = missing;
  for (const auto& slot : slots_) {
    if (wanted == 0) break;
    if (slot->Waiting()) {
      slot->calledBack = true;
      --wanted;
    }
  }
  if (wanted < missing) callBack_.notify_all();
  const std::size_t room =
      settings_.maxThreads > slots_.size() ? settings_.maxThreads - slots_.size() : 0;
  return std::min(wanted, room);
}

void BlockingMonitor::StartSpare() {
  // Registered here, before its thread runs, so that the next look counts it already.
  auto slot = std::make_shared<BlockingSlot>(*this);
  slots_.push_back(slot);
  ++spares_;
  ++sparesStarted_;
  try {
    spareThreads_.emplace_back([this, slot] { RunSpare(slot); });
  } catch (const std::system_error&) {
    // No thread to be had: the blocked requests wait for the loop's own threads instead.
    slots_.remove(slot);
    --spares_;
  }
}

bool BlockingMonitor::Blocked(BlockingSlot& slot, std::int64_t now) const {
  const std::int64_t since = slot.since.load(std::memory_order_acquire);
  if (since == 0 || now - since < settings_.threshold.count()) return false;
  if (slot.asleepSince == since) return true;
  if (WaitingForACore(slot.tid.load())) return false;
  slot.asleepSince = since;  // asleep once in this region: it counts as blocked until it ends
  return true;
}

void BlockingMonitor::RunSpare(const std::shared_ptr<BlockingSlot>& slot) {
  slot->tid = ::gettid();
  currentSlot = slot.get();
  std::int64_t lastWork = NowNs();
  for (;;) {
    const std::int64_t asked = NowNs();
    const std::size_t ran = runFor_(kSpareWaitStep);
    const std::int64_t now = NowNs();
    if (ran != 0) lastWork = now;
    // Back at once with nothing run: the loop has stopped.
    const bool stopped = ran == 0 && now - asked < kSpareWaitStep.count() / 2;
    if (stopped || now - lastWork >= settings_.idleSpell.count()) {
      const std::lock_guard lock(mutex_);
      RetireLocked(slot);
      break;
    }
    if (AskedAside()) {
      if (handBack_) handBack_();
      if (!StandAside(slot)) break;
      lastWork = NowNs();
    }
  }
  currentSlot = nullptr;
}

bool BlockingMonitor::AskedAside() {
  std::size_t asked = askedAside_.load(std::memory_order_relaxed);
  while (asked > 0 && !askedAside_.compare_exchange_weak(asked, asked - 1)) {
  }
  return asked > 0;
}

bool BlockingMonitor::StandAside(const std::shared_ptr<BlockingSlot>& slot) {
  std::unique_lock lock(mutex_);
  slot->aside = true;
  const bool calledBack =
      callBack_.wait_for(lock, settings_.idleSpell, [&] { return stopping_ || slot->calledBack; });
  slot->aside = false;
  slot->calledBack = false;
  if (calledBack && !stopping_) return true;
  RetireLocked(slot);
  return false;
}

void BlockingMonitor::RetireLocked(const std::shared_ptr<BlockingSlot>& slot) {
  slots_.remove(slot);
  --spares_;
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
}

void BlockingMonitor::JoinRetired() {
  for (const auto id : retired_) {
    const auto spare =
        std::find_if(spareThreads_.begin(), spareThreads_.end(),
                     [id](const std::thread& thread) { return thread.get_id() == id; });
    if (spare == spareThreads_.end()) continue;
    spare->join();
    spareThreads_.erase(spare);
  }
  retired_.clear();
}

}  // namespace korvel::server
