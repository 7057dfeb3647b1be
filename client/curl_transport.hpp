// The Transport on libcurl (the only file that talks to it). It adds what the library does not do
// our way by itself: the status text as the server sent it, our redirect rules (a POST answered
// with 301, 302 or 303 is repeated as a GET without a body, 307 and 308 are not followed; a GET
// follows all five; the 11th redirect in a row fails), our URL check, proxies from the
// environment but never for the local machine, and a time limit on the TLS handshake. There is
// no limit on the whole request.
//
// Failures are returned as texts (see transport.hpp). One request at a time per object.
#pragma once

#include <chrono>

#include "client/request_url.hpp"
#include "client/transport.hpp"

namespace korvel::client {

struct TransportLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshake{std::chrono::seconds(10)};
};

// The process environment.
std::string ProcessEnv(const char* name);

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportLimits limits = {}, EnvLookup env = ProcessEnv);

  std::expected<Response, std::string> Post(const std::string& url, const std::string& contentType,
                                            const BodySource& body) override;
  std::expected<Response, std::string> Get(const std::string& url,
                                           const DownloadSink& sink) override;

 private:
  std::expected<Response, std::string> Perform(const char* op, const std::string& url,
                                               const std::string* contentType,
                                               const BodySource* body, const DownloadSink* sink);

  TransportLimits limits_;
  EnvLookup env_;
};

}  // namespace korvel::client
