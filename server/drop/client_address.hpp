// Who an upload comes from: the connection's peer, or, when the peer is a trusted proxy, the
// address that proxy says it forwarded for (the last X-Forwarded-For entry that is not itself a
// trusted proxy). Addresses are kept as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
//
// Parsing never fails loudly: entries that are not addresses are reported and skipped. Pure;
// thread-safe once built.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_types.hpp"

namespace korvel::server {

using AddressBytes = std::array<std::uint8_t, 16>;

// An IPv4 or IPv6 address in text, spaces around it allowed.
std::optional<AddressBytes> ParseAddress(std::string_view text);

// IPv4 (mapped ones included) in dotted form, the rest in IPv6 form.
std::string FormatAddress(const AddressBytes& address);

bool IsIpv4(const AddressBytes& address);

class TrustedProxies {
 public:
  TrustedProxies() = default;

  // From addresses ("10.0.0.1", "::1") and CIDR ranges ("10.0.0.0/8", "fd00::/8"); each entry
  // that is neither is named in `problems` and skipped.
  static TrustedProxies Parse(const std::vector<std::string>& entries, std::string& problems);

  bool Contains(const AddressBytes& address) const;

  // The client behind a request that came from `peer` with `headers`. Only a trusted peer's
  // X-Forwarded-For is read, from its end, past the trusted proxies in it; an entry that is not
  // an address ends the walk at the proxy that added it.
  AddressBytes ClientOf(const AddressBytes& peer, const Headers& headers) const;

 private:
  struct Range {
    AddressBytes network{};
    unsigned prefix = 0;  // bits, over the 16-byte form
  };
  std::vector<Range> ranges_;
};

}  // namespace korvel::server
