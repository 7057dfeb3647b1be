// The loopback address every test talks to, as a socket address and as a server URL. Pure
// values; thread-safe.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace korvel::testing {

inline constexpr const char* kLoopbackHost = "127.0.0.1";

// 127.0.0.1:port; port 0 asks the kernel for a free one when binding.
sockaddr_in LoopbackAddress(std::uint16_t port);

// "http://127.0.0.1:PORT".
std::string LoopbackUrl(std::uint16_t port);

}  // namespace korvel::testing
