#include "server/http/admission.hpp"

#include <malloc.h>

#include <algorithm>
#include <string>

namespace korvel::server {

std::optional<Admission::FileTicket> Admission::HoldUploadFile() {
  const std::lock_guard lock(mutex_);
  if (limits_.descriptors != 0 && open_ + files_ + 1 > UploadShare()) return std::nullopt;
  ++files_;
  return FileTicket(this);
}

Admission::FileTicket Admission::HoldDownloadFile() {
  const std::lock_guard lock(mutex_);
  ++files_;
  return FileTicket(this);
}

std::optional<Admission::Ticket> Admission::Admit(const Address& address, bool& full) {
  const std::lock_guard lock(mutex_);
  if (limits_.maxConnectionsPerAddress > 0) {
    auto& count = perAddress_[address];
    if (count >= limits_.maxConnectionsPerAddress) {
      if (count == 0) perAddress_.erase(address);
      return std::nullopt;
    }
    ++count;
  }
  ++open_;
  if (metrics_ != nullptr) metrics_->ConnectionOpened();
  full = open_ >= limits_.maxConnections || OutOfDescriptors();
  if (full) {
    paused_ = true;
    if (open_ >= limits_.maxConnections) {
      log_.Log("http: connection limit reached (" + std::to_string(limits_.maxConnections) +
               " open); accepting again when one ends");
    } else {
      log_.Log("http: descriptor limit reached (" + std::to_string(limits_.descriptors) +
               " in use by connections and drop files); accepting again when one is freed");
    }
  }
  return Ticket(this, address);
}

void Admission::Close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
}

std::size_t Admission::Open() {
  const std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Admission::WaitForNone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  none_.wait_until(lock, deadline, [this] { return open_ == 0; });
  return open_;
}

void Admission::Release(const Address& address) {
  bool resume = false;
  bool trim = false;
  {
    const std::lock_guard lock(mutex_);
    --open_;
    trim = ManyClosedSinceTrim();
    if (metrics_ != nullptr) metrics_->ConnectionClosed();
    if (open_ == 0) none_.notify_all();
    if (limits_.maxConnectionsPerAddress > 0) {
      const auto found = perAddress_.find(address);
      if (found != perAddress_.end() && --found->second == 0) perAddress_.erase(found);
    }
    resume = MayResume();
  }
  // Freed connection state lies scattered through the heap, where the allocator keeps it
  // for reuse; after a crowd has gone, it goes back to the system.
  if (trim) ::malloc_trim(0);
  if (resume) resume_();
}

// True once, when at least half of the connections open at the peak since the last trim
// (and a few hundred at least) have closed, or the last of a few dozen.
bool Admission::ManyClosedSinceTrim() {
  constexpr std::size_t kCrowd = 256;
  peakSinceTrim_ = std::max(peakSinceTrim_, open_ + 1);
  const bool halved = peakSinceTrim_ - open_ >= kCrowd && open_ <= peakSinceTrim_ / 2;
  const bool emptied = open_ == 0 && peakSinceTrim_ >= kCrowd / 4;
  if (!halved && !emptied) return false;
  peakSinceTrim_ = open_;
  return true;
}

void Admission::ReleaseFile() {
  bool resume = false;
  {
    const std::lock_guard lock(mutex_);
    --files_;
    resume = MayResume();
  }
  if (resume) resume_();
}

// Accepting paused for want of a place resumes once there is one again.
bool Admission::MayResume() {
  if (!paused_ || closed_ || open_ >= limits_.maxConnections || OutOfDescriptors()) return false;
  paused_ = false;
  return true;
}

bool Admission::OutOfDescriptors() const {
  return limits_.descriptors != 0 && open_ + files_ >= limits_.descriptors;
}

}  // namespace korvel::server
