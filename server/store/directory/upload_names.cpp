#include "server/store/directory/upload_names.hpp"

#include <chrono>

#include "base/hex.hpp"

namespace korvel::server {
namespace {

constexpr std::string_view kPrefix = ".upload-";
constexpr std::size_t kDigits = 16;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string NameOf(std::uint64_t number) {
  std::string name(kPrefix);
  for (int shift = 60; shift >= 0; shift -= 4) {
    name += base::HexDigit(static_cast<unsigned>(number >> shift), base::HexCase::kLower);
  }
  return name;
}

}  // namespace

bool IsUploadName(std::string_view name) {
  if (name.size() != kPrefix.size() + kDigits || !name.starts_with(kPrefix)) return false;
  for (const char c : name.substr(kPrefix.size())) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

UploadNames::UploadNames()
    : next_(
          static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {
}

std::string UploadNames::Reserve() {
  std::string name = NameOf(next_.fetch_add(1, std::memory_order_relaxed));
  const std::scoped_lock lock(mutex_);
  inFlight_.insert(name);
  return name;
}

void UploadNames::Hold(const std::string& name) {
  const std::scoped_lock lock(mutex_);
  inFlight_.insert(name);
}

void UploadNames::Release(const std::string& name) {
  const std::scoped_lock lock(mutex_);
  inFlight_.erase(name);
}

bool UploadNames::InFlight(std::string_view name) const {
  const std::scoped_lock lock(mutex_);
  return inFlight_.contains(name);
}

}  // namespace korvel::server
