#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/loopback.hpp"
#include "tests/support/raw_http.hpp"

namespace korvel::testing {
namespace {

std::string ConfigJson(const ServerSettings& s, std::uint16_t port) {
  return "{\"port\":\"" + std::to_string(port) + "\",\"storage_path\":\"" + s.storage +
         "\",\"max_file_size\":" + std::to_string(s.maxFileSize) + ",\"retention\":\"" +
         s.retention + "\"}";
}

// The raw configuration with "@PORT@" replaced, or one built from the settings.
std::string ConfigText(const ServerSettings& s, std::uint16_t port) {
  if (!s.rawConfig) return ConfigJson(s, port);
  std::string text = *s.rawConfig;
  for (std::size_t at = text.find("@PORT@"); at != std::string::npos; at = text.find("@PORT@")) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

// Polls until the port accepts a connection or the process ends; then waits for the banner,
// which the server prints just after it has bound the port.
bool WaitUntilAccepting(ChildProcess& process, std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < deadline && process.Running()) {
    if (RawConnection(port).connected()) {
      return process.WaitForOutput("listening on", false, std::chrono::seconds(10));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& binary, ServerSettings settings)
    : settings_(std::move(settings)) {
  // The free port may be taken by someone else before the server binds it; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    WriteFile(dir_ / "korvel.json", ConfigText(settings_, port_));
    ProcessOptions options{
        .cwd = dir_.path(), .env = settings_.env, .unsetEnv = {}, .stdinText = {}};
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{binary, "server", "-config", "korvel.json"}, options);
    if (WaitUntilAccepting(*process_, port_)) return;
  }
  ADD_FAILURE() << "korvel server did not come up; stderr:\n" << process_->Stderr();
}

std::string ServerProcess::url() const { return LoopbackUrl(port_); }

std::vector<std::string> ServerProcess::StoredDrops() const { return ListDir(storage()); }

}  // namespace korvel::testing
