/*
 * Runs child processes with their output going to files in a private directory, which can be read
 * while the child runs and after it ends. Files rather than pipes mean that a child with much
 * output does not block while the test just waits for it. Exit is found by polling waitpid, and
 * the first call that sees it reaps the child and stores the decoded status in status_. From then
 * on the pid is no longer signalled or waited for, since the system may give it to another
 * process.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace korvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// An exit code is returned as it is and a signal as 128 plus its number, as shells do: SIGKILL, 9,
// gives 137. Real results are never negative, so a negative status_ can stand for "not ended".
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The inherited environment with the options' removals and overrides applied.
std::vector<std::string> BuildEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    // Overridden names are dropped here as well as unset ones, so that the new value added below
    // is the only entry of that name.
    bool dropped = std::any_of(options.unsetEnv.begin(), options.unsetEnv.end(),
                               [&](const std::string& n) { return n == name; }) ||
                   std::any_of(options.env.begin(), options.env.end(),
                               [&](const auto& kv) { return kv.first == name; });
    if (!dropped) env.emplace_back(text);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// closing null ends the list for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv with standard output and error going to the two files (standard input from a file
// beside them when given); returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
            const std::filesystem::path& outFile, const std::filesystem::path& errFile) {
  const std::filesystem::path inFile = outFile.parent_path() / "stdin";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the child opens it.
  if (options.stdinText) std::ofstream(inFile, std::ios::binary) << *options.stdinText;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without given input the child reads end of file at once instead of sharing the test's own
  // standard input.
  posix_spawn_file_actions_addopen(&actions, 0, options.stdinText ? inFile.c_str() : "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in the order added, so the streams are opened before the directory changes.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnvironment(options);
  auto argp = CStrings(args);
  auto envp = CStrings(env);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. It returns the
  // error number itself.
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

// Waits for pid until the deadline; returns the raw status, or nullopt on timeout.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int raw = 0;
    pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) return raw;
    if (done < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

std::string ReadIfPresent(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path MakeOutputDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-proc-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                         std::chrono::seconds timeout) {
  // The child's destructor removes the output files, so both are read into the result before this
  // returns.
  ChildProcess child(argv, options);
  ProcessResult result;
  result.status = child.Wait(timeout);
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : outDir_(MakeOutputDir()) {
  pid_ = Spawn(argv, options, outDir_ / "stdout", outDir_ / "stderr");
}

ChildProcess::~ChildProcess() {
  // Only a child that started and was not yet reaped is killed; the waitpid then keeps it from
  // staying a zombie.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
  // With an error code remove_all reports failures there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(outDir_, ec);
}

// Also reaps a child that has ended and keeps its status, so a later Wait returns it at once.
bool ChildProcess::Running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  auto raw = WaitUntil(pid_, Clock::now());
  if (!raw) return true;
  status_ = DecodeStatus(*raw);
  return false;
}

void ChildProcess::Signal(int signal) {
  // Running comes first so that the signal does not go to a pid that was already reaped.
  if (Running()) kill(pid_, signal);
}

// A child that overruns fails the test and is killed; its status is then normally 137. Later calls
// return the stored status.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || status_ >= 0) return status_;
  auto raw = WaitUntil(pid_, Clock::now() + timeout);
  if (!raw) {
    ADD_FAILURE() << "process " << pid_ << " did not end in time; killing it";
    kill(pid_, SIGKILL);
    raw = WaitUntil(pid_, Clock::now() + std::chrono::seconds(10));
  }
  status_ = raw ? DecodeStatus(*raw) : -1;
  return status_;
}

std::string ChildProcess::Stdout() const { return ReadIfPresent(outDir_ / "stdout"); }
std::string ChildProcess::Stderr() const { return ReadIfPresent(outDir_ / "stderr"); }

bool ChildProcess::WaitForOutput(const std::string& text, bool fromStderr,
                                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (Clock::now() < deadline) {
    if ((fromStderr ? Stderr() : Stdout()).find(text) != std::string::npos) return true;
    // The child may have written the text and ended after the look above, so its final output is
    // read once more before giving up.
    if (!Running()) return (fromStderr ? Stderr() : Stdout()).find(text) != std::string::npos;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return false;
}

// Gives 0 when the directory cannot be read, as for a process that is gone. Counting the calling
// process includes the descriptor that the listing itself uses.
int CountOpenFds(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    1234 kB" the text after the six-character label is parsed; stol skips the
    // blanks and stops before the unit, giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the process is gone, or is a zombie, which has no memory lines.
  return -1;
}

}  // namespace korvel::testing
