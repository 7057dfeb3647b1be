// The Transport on libcurl (the only file that talks to it). It adds what the library does not do
// our way by itself: the status text as the server sent it, our redirect rules (a POST answered
// with 301, 302 or 303 is repeated as a GET without a body, 307 and 308 are not followed; a GET
// follows all five; the 11th redirect in a row fails), our URL check, proxies from the
// environment but never for the local machine, a time limit on the TLS handshake, and limits on
// a download that stalls or crawls. There is no limit on the whole request.
//
// The caller's headers (a claim token among them) go only to the origin of the first URL: from
// the first redirect that leads elsewhere (another scheme, host or port) on, they are left out.
// A redirect from https to plain http is not followed: the request fails.
//
// Failures are returned with their kind and text (see transport.hpp). One request at a time per
// object.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "client/request_url.hpp"
#include "client/transport.hpp"

namespace korvel::client {

struct TransportLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshake{std::chrono::seconds(10)};
  // A download that receives nothing for this long fails as a connection error, whatever it
  // has received before: a server must not be able to hold the client forever.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  // A download that, from the first byte it receives, receives fewer than `slowRate` bytes a
  // second on average over any `slowTime` fails as a connection error too: a server dripping a
  // byte now and then must not hold the client forever either.
  std::int64_t slowRate = 1024;
  std::chrono::milliseconds slowTime{std::chrono::seconds(60)};
};

// The process environment.
std::string ProcessEnv(const char* name);

class CurlTransport final : public Transport {
 public:
  // `fixedAddresses` ("host:port:address") are used in place of looking those names up, so that
  // a test can reach the loopback address under a name that is not the local machine's.
  // `caFile` (PEM) names the certificates trusted in place of the system's bundle; empty: the
  // system's.
  explicit CurlTransport(TransportLimits limits = {}, EnvLookup env = ProcessEnv,
                         std::vector<std::string> fixedAddresses = {}, std::string caFile = {});

  std::expected<Response, TransportError> Post(const std::string& url,
                                               const std::string& contentType,
                                               const Headers& headers, const BodySource& body,
                                               std::size_t answerLimit) override;
  std::expected<Response, TransportError> Get(const std::string& url, const Headers& headers,
                                              const DownloadSink& sink) override;
  std::expected<Response, TransportError> Head(const std::string& url,
                                               const Headers& headers) override;

 private:
  struct Request;
  std::expected<Response, TransportError> Perform(const char* op, const std::string& url,
                                                  const Request& request);

  TransportLimits limits_;
  EnvLookup env_;
  std::vector<std::string> fixedAddresses_;
  std::string caFile_;
};

}  // namespace korvel::client
