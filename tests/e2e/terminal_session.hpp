// Runs `korvel` on a fresh pseudo-terminal, as a user at a terminal would, and answers the one
// hidden question it asks. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace korvel::testing {

// Runs `korvel args...` in `cwd` with a new terminal as its standard input and output (its
// standard error too), writes `answer` once `prompt` shows, and returns all it wrote to the
// terminal and its status. The environment is the test's, without proxies and KORVEL_KEY.
inline std::pair<std::string, int> RunOnTerminal(std::vector<std::string> args,
                                                 const std::filesystem::path& cwd,
                                                 std::string_view prompt,
                                                 const std::string& answer) {
  // Made before the fork: the child only calls what is safe after one.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (!name.ends_with("_PROXY") && !name.ends_with("_proxy") && name != "KORVEL_KEY") {
      env.emplace_back(text);
    }
  }
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), KORVEL_BINARY);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    ::execve(KORVEL_BINARY, argv.data(), envp.data());
    ::_exit(121);
  }
  std::string seen;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child has gone and closed the terminal
    seen.append(buffer, static_cast<std::size_t>(got));
    if (!answered && seen.ends_with(prompt)) {
      EXPECT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      answered = true;
    }
  }
  ::close(master);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return {seen, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

}  // namespace korvel::testing
