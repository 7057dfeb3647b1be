// The upload rate limit: at most `count` uploads per client over any `window`, estimated the
// sliding-window way (this window's count plus the last window's, weighted by how much of it
// still overlaps), which needs two counters per client instead of a time per upload.
//
// Memory is bounded whatever the number of clients: the table holds at most `capacity` clients
// and forgets the one seen least recently to make room (a forgotten client starts afresh). IPv6
// clients are counted per /64, the block one subscriber usually holds, so that drawing fresh
// addresses from it gains nothing; IPv4 clients per address.
//
// ParseUploadRate is pure. RateLimiter is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "server/drop/client_address.hpp"

namespace korvel::server {

struct UploadRate {
  std::uint64_t count = 0;
  std::chrono::seconds window{};
};

// "60/m": a whole number from 1 to 10^9, "/", and "s", "m" or "h"; nothing for anything else.
std::optional<UploadRate> ParseUploadRate(std::string_view text);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultCapacity = 16384;

  explicit RateLimiter(UploadRate rate, std::size_t capacity = kDefaultCapacity);

  // Counts an upload by `client` at `now` when the rate allows it; otherwise counts nothing and
  // says how long until it would be allowed (at least a second, rounded up).
  std::optional<std::chrono::seconds> Admit(const AddressBytes& client, Clock::time_point now);

  // Clients in the table.
  std::size_t Tracked() const;

 private:
  struct KeyHash {
    std::size_t operator()(const AddressBytes& key) const;
  };
  struct Entry {
    AddressBytes key{};
    Clock::time_point windowStart;
    std::uint64_t current = 0;
    std::uint64_t previous = 0;
  };
  using Recency = std::list<Entry>;  // most recently seen first

  // The client's entry, moved to the front, made (evicting the oldest) if new.
  Entry& Find(const AddressBytes& key, Clock::time_point now);
  // Time into the entry's window; never negative.
  static Clock::duration Elapsed(const Entry& entry, Clock::time_point now);
  // Moves the entry's window on to the one holding `now`.
  void Roll(Entry& entry, Clock::time_point now) const;
  // How long until one more upload fits: the entry is full at `now`.
  Clock::duration Wait(const Entry& entry, Clock::time_point now) const;

  const UploadRate rate_;
  const Clock::duration window_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Recency recency_;
  std::unordered_map<AddressBytes, Recency::iterator, KeyHash> index_;
};

}  // namespace korvel::server
