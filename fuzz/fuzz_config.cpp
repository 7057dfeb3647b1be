// Configuration file texts: decoding never crashes and never throws, nor does reading the
// upload rate and the trusted proxies it gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/app/config.hpp"
#include "server/drop/client_address.hpp"
#include "server/drop/upload_rate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded =
      korvel::server::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)korvel::server::ParseUploadRate(decoded.config.UploadRate);
  std::string problems;
  (void)korvel::server::TrustedProxies::Parse(decoded.config.TrustedProxies, problems);
  return 0;
}
