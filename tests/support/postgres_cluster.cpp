/*
 * Sets up and drives a throwaway PostgreSQL server through its own command-line programs. The
 * constructor creates the cluster, appends its settings and then tries ports until the server
 * starts; Stop, Kill and Start can then take it down and bring it back on that port. running_
 * records whether the destructor has a server to stop. Under root, the programs that touch the
 * data directory are run as another user, who must own the directories first.
 */
#include "tests/support/postgres_cluster.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
constexpr const char* kOwner = "nobody";

bool AsRoot() { return ::geteuid() == 0; }

void GiveToOwner(const fs::path& path) {
  const passwd* owner = ::getpwnam(kOwner);
  ASSERT_NE(owner, nullptr) << "no user " << kOwner;
  ASSERT_EQ(::chown(path.c_str(), owner->pw_uid, owner->pw_gid), 0) << path;
}

// Signal 0 only tests for the process; an error other than ESRCH, such as EPERM, means it exists.
// A zombie counts as dead.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold a ')', so the last one is sought. In "12 (postgres) Z
  // 1" the state stands two characters after it.
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) != "Z";
}

}  // namespace

PostgresCluster::PostgresCluster() : data_(dir_ / "data"), log_(dir_ / "run" / "server.log") {
  fs::create_directories(data_);
  fs::create_directories(log_.parent_path());
  if (AsRoot()) {
    // The owner must reach its files through the temporary directory.
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    GiveToOwner(data_);
    GiveToOwner(log_.parent_path());
  }
  // The server refuses a data directory that is open to other users.
  fs::permissions(data_, fs::perms::owner_all);
  if (!RunAsOwner({"initdb", "-D", data_.string(), "-U", "korvel", "-A", "trust", "-E", "UTF8",
                   "--no-sync", "--no-instructions"})) {
    ADD_FAILURE() << "initdb failed";
    // running_ is still false, so the destructor does not try to stop anything.
    return;
  }
  std::ofstream conf(data_ / "postgresql.conf", std::ios::app);
  conf << "listen_addresses = '127.0.0.1'\n"
          "unix_socket_directories = ''\n"
          "fsync = off\n"
          "full_page_writes = off\n"
          "max_connections = 200\n";
  conf.close();
  // The free port may be taken by someone else before the server binds it; try a few.
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    // StartOnce reads port_, so each attempt picks a new port first.
    port_ = FreePort();
    running_ = StartOnce();
  }
  if (!running_) ADD_FAILURE() << "PostgreSQL did not start:\n" << Log();
}

PostgresCluster::~PostgresCluster() {
  // An immediate stop skips the final checkpoint, which is fine for data about to be thrown away.
  // dir_ is destroyed after this body, so the server is stopped before its directory goes.
  if (running_) RunAsOwner({"pg_ctl", "-D", data_.string(), "-m", "immediate", "-w", "stop"});
}

std::string PostgresCluster::Uri(const std::string& database) const {
  return "postgresql://korvel@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

// The name goes into the SQL unquoted, where PostgreSQL folds it to lower case, but into the URI
// as given: use a plain lower-case identifier.
std::string PostgresCluster::CreateDatabase(const std::string& name) {
  Query("CREATE DATABASE " + name);
  return Uri(name);
}

bool PostgresCluster::RunAsOwner(std::vector<std::string> argv) const {
  argv[0] = kBin + argv[0];
  if (AsRoot()) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", kOwner, "--"});
  const ProcessResult result = RunProcess(argv);
  if (result.status != 0) {
    // The runuser prefix takes up places 0 to 3, which puts the program's own path at 4.
    ADD_FAILURE() << argv[AsRoot() ? 4 : 0] << " ended with " << result.status << ":\n"
                  << result.out << result.err;
  }
  return result.status == 0;
}

bool PostgresCluster::StartOnce() {
  // One argument as a whole: pg_ctl hands the text after -o on to the server.
  const std::string portOption = "-p " + std::to_string(port_);
  // No failure of the test yet: a port taken meanwhile is tried again by the caller.
  std::vector<std::string> argv = {std::string(kBin) + "pg_ctl",
                                   "-D",
                                   data_.string(),
                                   "-l",
                                   log_.string(),
                                   "-o",
                                   portOption,
                                   "-w",
                                   "-t",
                                   "60",
                                   "start"};
  if (AsRoot()) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", kOwner, "--"});
  return RunProcess(argv).status == 0;
}

// Keeps port_, so URIs given out earlier stay valid. The 30 seconds are checked between attempts,
// and one attempt may itself wait up to 60 seconds.
bool PostgresCluster::Start() {
  // Right after a kill the old backends may still hold the shared memory for a moment.
  running_ = Eventually([this] { return StartOnce(); }, std::chrono::seconds(30));
  EXPECT_TRUE(running_) << "PostgreSQL did not start again:\n" << Log();
  return running_;
}

bool PostgresCluster::Stop() {
  const bool stopped = RunAsOwner({"pg_ctl", "-D", data_.string(), "-m", "fast", "-w", "stop"});
  // After a failed stop running_ stays true, and the destructor tries again.
  running_ = !stopped;
  return stopped;
}

// The first line of the file is the pid; without the file the result stays -1.
pid_t PostgresCluster::PostmasterPid() const {
  std::ifstream in(data_ / "postmaster.pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

void PostgresCluster::Kill() {
  const pid_t pid = PostmasterPid();
  // Must be checked before the kill: kill() takes -1 as every process the caller may signal.
  ASSERT_GT(pid, 0) << "no postmaster.pid";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  running_ = false;
  // Not our child: it is gone when signalling it fails, or a zombie nobody reaped yet.
  EXPECT_TRUE(Eventually([pid] { return !Alive(pid); }));
}

// The psql options skip the user's startup file and leave out headers, alignment and notices of
// success, so that the output is just the rows. Trailing newlines are cut, which makes a single
// value come back bare.
std::string PostgresCluster::Query(const std::string& sql, const std::string& database) const {
  const ProcessResult result = RunProcess({std::string(kBin) + "psql", "-XAtq", "-v",
                                           "ON_ERROR_STOP=1", "-d", Uri(database), "-c", sql});
  EXPECT_EQ(result.status, 0) << sql << "\n" << result.err;
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string PostgresCluster::Log() const { return ReadFile(log_); }

}  // namespace korvel::testing
