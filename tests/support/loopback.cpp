/*
 * Builds the IPv4 loopback address, with port and host in network byte order as the socket calls
 * expect, and the matching URL.
 */
#include "tests/support/loopback.hpp"

#include <arpa/inet.h>

namespace korvel::testing {

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string LoopbackUrl(std::uint16_t port) {
  return std::string("http://") + kLoopbackHost + ":" + std::to_string(port);
}

}  // namespace korvel::testing
