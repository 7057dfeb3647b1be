/*
 * Finds a request's client by walking X-Forwarded-For backwards from the connection's peer,
 * through the ranges that Parse reads from text. ParseAddress puts both address families into one
 * 16-byte form, so InRange compares bits without knowing the family, and IPv4 prefixes are stored
 * with 96 added.
 */
#include "server/drop/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace korvel::server {
namespace {

constexpr std::string_view kForwardedFor = "x-forwarded-for";
constexpr unsigned kMappedPrefix = 96;  // bits before an IPv4 address in its mapped form

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Compares the whole bytes, then the leading bits of the next one: a prefix of 12 takes one byte
// and the mask 0xf0. The prefix must not exceed 128; at 128 no bits are left over, so the byte
// past the end is not read.
bool InRange(const AddressBytes& address, const AddressBytes& network, unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (std::memcmp(address.data(), network.data(), whole) != 0) return false;
  const unsigned bits = prefix % 8;
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
  return (address[whole] & mask) == (network[whole] & mask);
}

// The X-Forwarded-For entries of every such field, in order.
std::vector<std::string_view> ForwardedFor(const Headers& headers) {
  std::vector<std::string_view> entries;
  for (const auto& [name, value] : headers) {
    if (!SameHeaderName(name, kForwardedFor)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // An empty entry between two commas is kept, and later ends the walk in ClientOf as it is
      // not an address; a trailing comma adds none.
      entries.push_back(Trim(rest.substr(0, comma)));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  return entries;
}

}  // namespace

std::optional<AddressBytes> ParseAddress(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view into a header value is not.
  const std::string terminated(text);
  AddressBytes address{};
  // Tried first, so an address already written in mapped form gives the same bytes as its dotted
  // form below.
  if (::inet_pton(AF_INET6, terminated.c_str(), address.data()) == 1) return address;
  in_addr v4{};
  if (::inet_pton(AF_INET, terminated.c_str(), &v4) != 1) return std::nullopt;
  address[10] = 0xff;
  address[11] = 0xff;
  std::memcpy(address.data() + 12, &v4, 4);
  return address;
}

bool IsIpv4(const AddressBytes& address) {
  static constexpr AddressBytes kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return InRange(address, kMapped, kMappedPrefix);
}

std::string FormatAddress(const AddressBytes& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsIpv4(address)) {
    ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  }
  return text;
}

TrustedProxies TrustedProxies::Parse(const std::vector<std::string>& entries,
                                     std::string& problems) {
  TrustedProxies proxies;
  for (const std::string& entry : entries) {
    const std::string_view text = entry;
    const auto slash = text.find('/');
    const auto address = ParseAddress(text.substr(0, slash));
    Range range{};
    bool valid = address.has_value();
    if (valid) {
      range.network = *address;
      // An IPv4 "/8" becomes 96 + 8 = 104, and "/33" is refused because only 32 bits remain.
      const unsigned offset = IsIpv4(*address) ? kMappedPrefix : 0;
      range.prefix = 128;
      if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        unsigned prefix = 0;
        const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        // from_chars stops at the first character that is no digit, so the end is compared to
        // refuse text such as "8x".
        valid = !bits.empty() && error == std::errc() && end == bits.data() + bits.size() &&
                prefix <= 128 - offset;
        range.prefix = offset + prefix;
      }
    }
    if (!valid) {
      if (!problems.empty()) problems += "; ";
      problems += "\"" + entry + "\" is not an address or a CIDR range";
      continue;
    }
    proxies.ranges_.push_back(range);
  }
  return proxies;
}

bool TrustedProxies::Contains(const AddressBytes& address) const {
  return std::ranges::any_of(
      ranges_, [&](const Range& range) { return InRange(address, range.network, range.prefix); });
}

AddressBytes TrustedProxies::ClientOf(const AddressBytes& peer, const Headers& headers) const {
  // Any client can send the field itself, so it counts only when a trusted proxy delivered it.
  if (ranges_.empty() || !Contains(peer)) return peer;
  AddressBytes client = peer;
  const auto entries = ForwardedFor(headers);
  // With entries "A, B, P" and only P trusted, P is passed, B is returned and A is never parsed.
  // If all are trusted, the leftmost is returned.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const auto address = ParseAddress(*entry);
    if (!address) break;
    client = *address;
    if (!Contains(client)) break;
  }
  return client;
}

}  // namespace korvel::server
