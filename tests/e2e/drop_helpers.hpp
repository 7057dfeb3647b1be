// Small pieces shared by the end-to-end tests of whole drops: running `korvel` as a user would,
// raw upload and download requests, and the drop a `send` announced. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"

namespace korvel::testing {

// Proxy settings of the machine must not come between the client and the loopback server.
inline ProcessOptions NoProxyIn(const std::filesystem::path& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  options.unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                      "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  return options;
}

// Runs `korvel args...` in `cwd` to completion.
inline ProcessResult Korvel(std::vector<std::string> args, const std::filesystem::path& cwd) {
  args.insert(args.begin(), KORVEL_BINARY);
  return RunProcess(args, NoProxyIn(cwd));
}

// What `send` writes to standard error after a drop is made: how the receiver takes it.
inline constexpr char kReceiverLine[] =
    "The receiver opens the link in a browser, or runs \"korvel get\" and pastes it.\n";

struct Drop {
  std::string id;
  std::string key;
};

// The value after `label` up to the end of its line in a `send` output, or "".
inline std::string Field(const std::string& out, const std::string& label) {
  const std::size_t at = out.find("\n" + label);
  if (at == std::string::npos) return "";
  const std::size_t from = at + 1 + label.size();
  return out.substr(from, out.find('\n', from) - from);
}

inline Drop AnnouncedDrop(const std::string& sendOutput) {
  return {Field(sendOutput, "ID:  "), Field(sendOutput, "KEY: ")};
}

inline std::string UploadRequest(std::string_view body) {
  return "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

inline std::string DownloadRequest(std::string_view id, std::string_view method = "GET") {
  return std::string(method) + " /download/" + std::string(id) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Stores `body` through a raw upload; the new drop ID, or "" (with a failure) when refused.
inline std::string UploadRaw(std::uint16_t port, std::string_view body,
                             std::chrono::milliseconds timeout = 5000ms) {
  const auto stored = Exchange(port, UploadRequest(body), timeout);
  EXPECT_TRUE(stored && stored->status == 200) << (stored ? stored->statusLine : "no answer");
  return stored && stored->status == 200 ? stored->body : "";
}

// A fresh drop goes in and comes out whole, within `timeout` per exchange: the server is still
// serving.
inline void ExpectServing(std::uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
  const std::string id = UploadRaw(port, "still serving", timeout);
  const auto served = Exchange(port, DownloadRequest(id), timeout);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "still serving");
}

// Download targets that try to reach past the drop they name: traversal, encoded separators
// and bytes, upper case, an absolute path (`encodedPath`, percent-encoded), a drop-shaped name
// beside the storage (`outside`) and one that is a link there (`link`).
inline std::vector<std::string> HostileDownloadTargets(const std::string& outside,
                                                       const std::string& encodedPath,
                                                       const std::string& link) {
  return {
      "/download/..%2f" + outside,
      "/download/..%2F" + outside,
      "/download/%2e%2e%2f" + outside,
      "/download/..%5c" + outside,
      "/download/..\\" + outside,
      "/download/%2e%2e",
      "/download/%2e",
      "/download/",
      "/download/..%2fkorvel.json",
      "/download/korvel.json",
      "/download/%6Borvel.json",
      "/download/%2fetc%2fpasswd",
      "/download/" + encodedPath,
      "/download/" + std::string(10'000, 'a'),
      "/download/" + outside + "%00",
      "/download/" + outside + "%2f",
      "/download/" + outside + "/",
      "/download/0123ABCD-4567-4890-ABCD-EF0123456789",
      "/download/../" + outside,
      "http://h/download/..%2f" + outside,
      "/download/" + link,
  };
}

// `length` bytes that differ from those of another seed.
inline std::string PseudoRandomBytes(std::size_t length, std::uint32_t seed) {
  std::string bytes(length, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// The progress line as the user sees it, written out independently of the client's code.
inline std::string Progress(std::int64_t done, std::int64_t total) {
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  const int filled = std::min(20, static_cast<int>(percent / 100.0 * 20.0));
  char number[64];
  std::snprintf(number, sizeof number, "%.2f", percent);
  return "\r\x1b[36mProgress: [" + std::string(static_cast<std::size_t>(filled), '=') +
         std::string(static_cast<std::size_t>(20 - filled), '-') + "] " + number + "%\x1b[0m" +
         (done == total ? "\n" : "");
}

}  // namespace korvel::testing
