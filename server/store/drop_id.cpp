#include "server/store/drop_id.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/hex.hpp"
#include "crypto/random.hpp"

namespace korvel::server {
namespace {

constexpr std::string_view kProbePrefix = "00000000-0000-0000-0000-0000000000f";

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kIdsPerDraw = 64;

// The random source is read for many IDs at once: a system call per upload cost as much as the
// upload's rename. Each thread keeps its own, so no lock is shared; the bytes are spent once.
struct IdRandomPool {
  std::array<std::uint8_t, kIdBytes * kIdsPerDraw> bytes;
  std::size_t used = kIdBytes * kIdsPerDraw;
};
thread_local IdRandomPool idRandom;

std::array<std::uint8_t, kIdBytes> NextIdBytes() {
  if (idRandom.used == idRandom.bytes.size()) {
    crypto::SecureRandomBytes(idRandom.bytes);
    idRandom.used = 0;
  }
  std::array<std::uint8_t, kIdBytes> bytes{};
  std::copy_n(idRandom.bytes.begin() + static_cast<std::ptrdiff_t>(idRandom.used), kIdBytes,
              bytes.begin());
  idRandom.used += kIdBytes;
  return bytes;
}

}  // namespace

std::string NewDropId() {
  std::array<std::uint8_t, kIdBytes> bytes = NextIdBytes();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      id += '-';
    }
    base::AppendHexByte(id, bytes[i], base::HexCase::kLower);
  }
  return id;
}

bool IsDropId(std::string_view id) {
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string ProbeDropId(std::size_t slot) {
  std::string id(kProbePrefix);
  id += "0123456789abcdef"[slot % kProbeSlots];
  return id;
}

bool IsProbeDropId(std::string_view id) { return id.starts_with(kProbePrefix) && IsDropId(id); }

}  // namespace korvel::server
