#include "server/drop/upload_rate.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace korvel::server {
namespace {

constexpr std::size_t kSubscriberBytes = 8;  // an IPv6 client is its /64
// Keeps every product of a count and a window in milliseconds within 64 bits.
constexpr std::uint64_t kMostUploads = 1'000'000'000;

std::uint64_t Millis(std::chrono::steady_clock::duration duration) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

AddressBytes KeyOf(const AddressBytes& client) {
  AddressBytes key = client;
  if (!IsIpv4(key)) std::fill(key.begin() + kSubscriberBytes, key.end(), 0);
  return key;
}

}  // namespace

std::optional<UploadRate> ParseUploadRate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + slash, count);
  if (error != std::errc() || end != text.data() + slash || count == 0 || count > kMostUploads) {
    return std::nullopt;
  }
  const std::string_view unit = text.substr(slash + 1);
  std::chrono::seconds window{};
  if (unit == "s") {
    window = std::chrono::seconds(1);
  } else if (unit == "m") {
    window = std::chrono::minutes(1);
  } else if (unit == "h") {
    window = std::chrono::hours(1);
  } else {
    return std::nullopt;
  }
  return UploadRate{count, window};
}

std::size_t RateLimiter::KeyHash::operator()(const AddressBytes& key) const {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.data(), 8);
  std::memcpy(&low, key.data() + 8, 8);
  return std::hash<std::uint64_t>{}(high * 0x9e3779b97f4a7c15ULL ^ low);
}

RateLimiter::RateLimiter(UploadRate rate, std::size_t capacity)
    : rate_(rate), window_(rate.window), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<std::chrono::seconds> RateLimiter::Admit(const AddressBytes& client,
                                                       Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  Entry& entry = Find(KeyOf(client), now);
  Roll(entry, now);
  // In whole milliseconds, so that the sums stay exact: the estimate, times the window, is
  // previous * (window - elapsed) + current * window.
  const std::uint64_t window = Millis(window_);
  const std::uint64_t left = window - Millis(Elapsed(entry, now));
  if (entry.previous * left + (entry.current + 1) * window <= rate_.count * window) {
    ++entry.current;
    return std::nullopt;
  }
  return std::max(std::chrono::ceil<std::chrono::seconds>(Wait(entry, now)),
                  std::chrono::seconds(1));
}

std::size_t RateLimiter::Tracked() const {
  const std::lock_guard lock(mutex_);
  return index_.size();
}

RateLimiter::Entry& RateLimiter::Find(const AddressBytes& key, Clock::time_point now) {
  if (const auto found = index_.find(key); found != index_.end()) {
    recency_.splice(recency_.begin(), recency_, found->second);
    return *found->second;
  }
  if (index_.size() >= capacity_) {
    index_.erase(recency_.back().key);
    recency_.pop_back();
  }
  recency_.push_front(Entry{key, now, 0, 0});
  index_.emplace(key, recency_.begin());
  return recency_.front();
}

RateLimiter::Clock::duration RateLimiter::Elapsed(const Entry& entry, Clock::time_point now) {
  // Callers that read the clock before waiting for the lock may come in slightly out of order.
  return std::max(now - entry.windowStart, Clock::duration::zero());
}

void RateLimiter::Roll(Entry& entry, Clock::time_point now) const {
  const auto windows = Elapsed(entry, now) / window_;
  if (windows <= 0) return;
  entry.previous = windows == 1 ? entry.current : 0;
  entry.current = 0;
  entry.windowStart += windows * window_;
}

RateLimiter::Clock::duration RateLimiter::Wait(const Entry& entry, Clock::time_point now) const {
  const std::uint64_t window = Millis(window_);
  const std::uint64_t left = window - Millis(Elapsed(entry, now));
  const std::uint64_t room = rate_.count - 1;  // beside the upload that waits
  std::uint64_t wait = 0;
  if (entry.current > room) {
    // Only the next window has room, once enough of this one's count has slid out of it.
    const std::uint64_t excess = entry.current - room;
    wait = left + (window * excess + entry.current - 1) / entry.current;
  } else {
    // The last window's share must shrink until one more fits beside this one's.
    const std::uint64_t share = (room - entry.current) * window / entry.previous;
    wait = left > share ? left - share : 0;
  }
  return std::chrono::milliseconds(wait);
}

}  // namespace korvel::server
