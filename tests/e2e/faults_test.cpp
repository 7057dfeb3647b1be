// The drop service under faults: clients and the server killed in the middle of a transfer,
// a storage directory made read-only or replaced, configuration files that cannot be used.
// Whatever happens, no acknowledged drop is lost, none is served twice, a half-received upload
// is never announced, and the server goes on serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/e2e/tcp_relay.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/size_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kKilled = 128 + SIGKILL;

// The bytes queued in the kernel on the loopback connection between the two ports, read from
// its socket table: what the sending end has not had taken yet plus what the receiving end has
// not read. Zero once the receiving process has read everything sent.
long QueuedBetween(std::uint16_t senderPort, std::uint16_t receiverPort) {
  long queued = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto portOf = [](const std::string& address) {
        return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
      };
      const long tx = std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
      const long rx = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
      if (portOf(local) == senderPort && portOf(remote) == receiverPort) queued += tx;
      if (portOf(local) == receiverPort && portOf(remote) == senderPort) queued += rx;
    }
  }
  return queued;
}

std::uint16_t LocalPort(const RawConnection& connection) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The server's descriptors come back down to `baseline` once the dead connections are closed.
void ExpectDescriptorsBackTo(pid_t pid, int baseline) {
  EXPECT_TRUE(Eventually([&] { return CountOpenFds(pid) <= baseline; }))
      << CountOpenFds(pid) << " descriptors open, " << baseline << " before";
}

TEST(ClientFaults, ASendKilledMidUploadLeavesNothingBehind) {
  ServerProcess server(KORVEL_BINARY, WithLimit(32 << 20));
  ExpectServing(server.port());
  const int fdsBefore = CountOpenFds(server.process().pid());
  const std::size_t logBefore = server.process().Stderr().size();
  // The server gets the first 256 KiB of the upload and no more until the client is gone.
  TcpRelay relay(server.port(), {.toServer = 256 << 10});
  TempDir sender;
  WriteFile(sender / "big.bin", PseudoRandomBytes(2 << 20, 7));

  ChildProcess send({KORVEL_BINARY, "send", "-file", "big.bin", "-host", relay.url()},
                    NoProxyIn(sender.path()));
  ASSERT_TRUE(relay.WaitUntilHeld(30s));
  ASSERT_TRUE(send.WaitForOutput("Progress: [")) << send.Stdout();
  send.Signal(SIGKILL);
  EXPECT_EQ(send.Wait(), kKilled);
  relay.Cut();
  ASSERT_TRUE(relay.WaitUntilIdle(10s));

  // The cut body is logged as what it is: nothing too large came.
  EXPECT_TRUE(server.process().WaitForOutput(
      " Upload abandoned: the connection ended before the whole body arrived\n", true, 10s))
      << server.process().Stderr();
  EXPECT_EQ(server.process().Stderr().find("too large", logBefore), std::string::npos);
  EXPECT_TRUE(server.StoredDrops().empty());
  EXPECT_EQ(server.process().Stderr().find("Stored new item", logBefore), std::string::npos);
  ExpectDescriptorsBackTo(server.process().pid(), fdsBefore);
  ExpectServing(server.port());
}

TEST(ClientFaults, AGetKilledMidDownloadWritesNothingAndTheDropStaysBurnt) {
  ServerProcess server(KORVEL_BINARY, WithLimit(32 << 20));
  TempDir sender;
  TempDir receiver;
  WriteFile(sender / "big.bin", PseudoRandomBytes(2 << 20, 11));
  const ProcessResult sent =
      Korvel({"send", "-file", "big.bin", "-host", server.url()}, sender.path());
  ASSERT_EQ(sent.status, 0) << sent.out;
  const Drop drop = AnnouncedDrop(sent.out);
  const int fdsBefore = CountOpenFds(server.process().pid());

  // The client gets the first 256 KiB of the answer and no more until it is gone.
  TcpRelay relay(server.port(), {.toClient = 256 << 10});
  ChildProcess get({KORVEL_BINARY, "get", "-id", drop.id, "-key", drop.key, "-host", relay.url()},
                   NoProxyIn(receiver.path()));
  ASSERT_TRUE(relay.WaitUntilHeld(30s));
  ASSERT_TRUE(get.WaitForOutput("Progress: [")) << get.Stdout();
  get.Signal(SIGKILL);
  EXPECT_EQ(get.Wait(), kKilled);
  ASSERT_TRUE(relay.WaitUntilIdle(10s));

  EXPECT_TRUE(ListDir(receiver.path()).empty()) << "a partial file was written";
  // The drop was burnt when it was handed out; it is never handed out again.
  EXPECT_TRUE(server.StoredDrops().empty());
  const ProcessResult again =
      Korvel({"get", "-id", drop.id, "-key", drop.key, "-host", server.url()}, receiver.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.out.ends_with("Error: File not found, expired, or already retrieved.\n"))
      << again.out;
  ExpectDescriptorsBackTo(server.process().pid(), fdsBefore);
  ExpectServing(server.port());
}

TEST(ServerFaults, AServerKilledMidUploadKeepsEveryAcknowledgedDropAndAnnouncesNoOther) {
  TempDir store;  // outlives both servers
  ServerSettings settings = WithLimit(8 << 20);
  settings.storage = store.path().string();
  const std::vector<std::string> bodies = {"", std::string(1500, 'm'),
                                           PseudoRandomBytes(3 << 20, 3)};
  std::vector<std::string> ids;
  {
    ServerProcess first(KORVEL_BINARY, settings);
    for (const std::string& body : bodies) ids.push_back(UploadRaw(first.port(), body));

    // Three uploads in flight: a header with none of its body yet, half of a declared body,
    // and a chunked body cut inside a chunk.
    RawConnection headerOnly(first.port());
    ASSERT_TRUE(headerOnly.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
    RawConnection declared(first.port());
    ASSERT_TRUE(
        declared.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4000000\r\n\r\n" +
                      std::string(2'000'000, 'd')));
    RawConnection chunked(first.port());
    ASSERT_TRUE(
        chunked.Send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "100000\r\n" +
                     std::string(0x80000, 'c')));
    // Killed only once the server has taken in every byte sent, so the halves are in its memory.
    for (const RawConnection* connection : {&headerOnly, &declared, &chunked}) {
      EXPECT_TRUE(
          Eventually([&] { return QueuedBetween(LocalPort(*connection), first.port()) == 0; }));
    }
    first.process().Signal(SIGKILL);
    EXPECT_EQ(first.process().Wait(), kKilled);
    EXPECT_EQ(headerOnly.ReadUntilClosed(2s), "") << "an answer to a bodiless upload";
    EXPECT_EQ(declared.ReadUntilClosed(2s), "") << "an answer to a half upload";
    EXPECT_EQ(chunked.ReadUntilClosed(2s), "") << "an answer to a half upload";
  }
  // A drop is published only once its whole body is in: the halves are unfinished uploads,
  // never drops, and the next start removes them.
  std::vector<std::string> acknowledged = ids;
  std::sort(acknowledged.begin(), acknowledged.end());
  std::vector<std::string> published;
  for (const std::string& name : ListDir(store.path())) {
    if (!name.starts_with(".upload-")) published.push_back(name);
  }
  EXPECT_EQ(published, acknowledged);

  ServerProcess second(KORVEL_BINARY, settings);
  EXPECT_EQ(ListDir(store.path()), acknowledged);
  EXPECT_NE(second.process().Stderr().find(" Removed unfinished upload: .upload-"),
            std::string::npos)
      << second.process().Stderr();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto served = Exchange(second.port(), DownloadRequest(ids[i]));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(served->body == bodies[i]) << "drop " << i << " changed across the restart";
  }
  EXPECT_TRUE(ListDir(store.path()).empty());
}

// A server held at one point of storing an upload (see tests/support/hold_storage.cpp), then
// killed there: the next start finds every acknowledged drop whole and no unfinished upload.
// Until the rename the killed upload is no drop at all. Once renamed it is a whole drop that
// was never announced (the kill came before its answer): nobody knows its ID, and the sweep
// takes it when it expires.
TEST(ServerFaults, AServerKilledAtAnyPointOfStoringAnUploadLeavesOnlyWholeDrops) {
  struct Point {
    const char* hold;
    bool renamed;
  };
  const Point points[] = {
      {"after write", false},       // part of the body in the unfinished upload
      {"before fdatasync", false},  // the whole body in it, not yet flushed
      {"after fdatasync", false},   // flushed, not yet renamed
      {"after renameat2", true},    // renamed, the directory not yet flushed
      {"after fsync", true},        // flushed under its ID, not yet answered
  };
  const std::vector<std::string> acknowledgedBodies = {std::string(1500, 'a'),
                                                       PseudoRandomBytes(300 << 10, 5)};
  const std::string heldBody = PseudoRandomBytes(200 << 10, 6);
  std::string asanOptions = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
    asanOptions = std::string(inherited) + ":" + asanOptions;
  }
  for (const Point& point : points) {
    SCOPED_TRACE(point.hold);
    TempDir store;  // outlives the servers
    ServerSettings settings = WithLimit(8 << 20);
    settings.storage = store.path().string();
    std::vector<std::string> acknowledged;
    {
      ServerProcess plain(KORVEL_BINARY, settings);
      for (const std::string& body : acknowledgedBodies) {
        acknowledged.push_back(UploadRaw(plain.port(), body));
      }
    }
    const fs::path signal = store.path() / ".." / (store.path().filename().string() + ".held");
    ServerSettings holding = settings;
    holding.env = {{"LD_PRELOAD", KORVEL_HOLD_STORAGE},
                   {"KORVEL_TEST_HOLD", point.hold},
                   {"KORVEL_TEST_HOLD_FILE", signal.string()},
                   {"ASAN_OPTIONS", asanOptions}};
    {
      ServerProcess held(KORVEL_BINARY, holding);
      RawConnection upload(held.port());
      ASSERT_TRUE(upload.Send(UploadRequest(heldBody)));
      ASSERT_TRUE(Eventually([&] { return fs::exists(signal); }, 20s)) << held.process().Stderr();
      held.process().Signal(SIGKILL);
      EXPECT_EQ(held.process().Wait(), kKilled);
      EXPECT_EQ(upload.ReadUntilClosed(2s), "") << "an answer from the killed server";
    }
    fs::remove(signal);

    ServerProcess restarted(KORVEL_BINARY, settings);
    std::vector<std::string> unannounced;
    for (const std::string& name : ListDir(store.path())) {
      EXPECT_FALSE(name.starts_with(".upload-")) << name << " survived the start";
      if (std::ranges::find(acknowledged, name) == acknowledged.end()) {
        unannounced.push_back(name);
      }
    }
    EXPECT_EQ(unannounced.size(), point.renamed ? 1u : 0u);
    for (const std::string& id : unannounced) {
      const auto served = Exchange(restarted.port(), DownloadRequest(id));
      ASSERT_TRUE(served.has_value());
      EXPECT_TRUE(served->status == 200 && served->body == heldBody) << "a torn drop " << id;
    }
    for (std::size_t i = 0; i < acknowledged.size(); ++i) {
      const auto served = Exchange(restarted.port(), DownloadRequest(acknowledged[i]));
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(served->status, 200);
      EXPECT_TRUE(served->body == acknowledgedBodies[i]) << "acknowledged drop " << i;
    }
  }
}

// Makes a directory refuse new entries and removals while it exists. Root ignores permission
// bits, so for root the directory is made immutable instead.
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      active_ = true;
    } else if (fs::exists("/usr/bin/chattr")) {
      active_ = RunProcess({"/usr/bin/chattr", "+i", dir_.string()}).status == 0;
    }
  }
  ~ReadOnlyDirectory() { Undo(); }
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

  bool active() const { return active_; }
  void Undo() {
    if (!std::exchange(active_, false)) return;
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_all);
    } else {
      RunProcess({"/usr/bin/chattr", "-i", dir_.string()});
    }
  }

 private:
  fs::path dir_;
  bool active_ = false;
};

// An upload is refused with "Storage error" and the log names `reason`; nothing is announced.
void ExpectUploadRefused(ServerProcess& server, const std::string& reason) {
  const std::size_t storedBefore = server.StoredDrops().size();
  const auto refused = Exchange(server.port(), UploadRequest("no room"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "Storage error\n");
  const std::string log = server.process().Stderr();
  EXPECT_NE(log.find(" Disk write error: open uploads/"), std::string::npos) << log;
  EXPECT_NE(log.find(reason + "\n"), std::string::npos) << log;
  EXPECT_LE(server.StoredDrops().size(), storedBefore);
}

void ExpectReadError(ServerProcess& server, const std::string& id) {
  const auto refused = Exchange(server.port(), DownloadRequest(id));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "Read error\n");
}

TEST(StorageFaults, AReadOnlyStorageDirectoryRefusesUploadsAndKeepsItsDrops) {
  ServerProcess server(KORVEL_BINARY);
  const std::string id = UploadRaw(server.port(), "kept through the fault");
  ReadOnlyDirectory readOnly(server.storage());
  if (!readOnly.active()) GTEST_SKIP() << "cannot make a directory read-only here";

  ExpectUploadRefused(server, ::geteuid() == 0 ? "Operation not permitted" : "Permission denied");
  // A drop that cannot be burnt is not handed out, so it is not lost either.
  ExpectReadError(server, id);
  EXPECT_EQ(ReadFile(server.storage() / id), "kept through the fault");

  readOnly.Undo();
  const auto served = Exchange(server.port(), DownloadRequest(id));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->body, "kept through the fault");
  EXPECT_EQ(Exchange(server.port(), DownloadRequest(id))->status, 404);
  ExpectServing(server.port());
}

TEST(StorageFaults, AFileInPlaceOfTheStorageDirectoryIsLeftAlone) {
  ServerProcess server(KORVEL_BINARY);
  fs::remove_all(server.storage());
  WriteFile(server.storage(), "someone else's file");

  ExpectUploadRefused(server, "Not a directory");
  ExpectReadError(server, "01234567-89ab-4cde-8f01-23456789abcd");
  EXPECT_EQ(ReadFile(server.storage()), "someone else's file");

  fs::remove(server.storage());
  fs::create_directory(server.storage());
  ExpectServing(server.port());
}

// The log's messages without their date-time prefixes.
std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return messages;
}

// Runs the server as the unprivileged user "nobody" (uid 65534) from a directory that user may
// write, so that permission bits count; empty when that cannot be done here.
std::optional<std::string> UnprivilegedServer(const TempDir& scripts) {
  if (::geteuid() != 0) return KORVEL_BINARY;
  const std::string setpriv = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
  if (!fs::exists("/usr/bin/setpriv") ||
      RunProcess({"/bin/sh", "-c", setpriv + "'" KORVEL_BINARY "' >/dev/null"}).status != 1) {
    return std::nullopt;  // no setpriv, or the binary is out of that user's reach
  }
  const fs::path wrapper = scripts / "korvel-as-nobody";
  WriteFile(wrapper,
            "#!/bin/sh\nchmod 0777 . || exit 99\nexec " + setpriv + "'" KORVEL_BINARY "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper.string();
}

TEST(ConfigFaults, UnusableConfigurationFilesThroughTheRealBinary) {
  const std::string defaults =
      "Korvel Daemon listening on :8080 (Storage: ./uploads, MaxSize: 10485760 bytes)\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool unprivileged;
    std::string banner;
    std::vector<std::string> messages;  // the first log messages; a trailing "*" matches any end
  };
  const Case cases[] = {
      {"missing",
       [](const fs::path&) {},
       false,
       defaults,
       {"Config file not found, using defaults."}},
      {"a directory",
       [](const fs::path& dir) { fs::create_directory(dir / "korvel.json"); },
       false,
       defaults,
       {"Config file not found, using defaults."}},
      // Root reads any file, so this one is read by an unprivileged server.
      {"unreadable",
       [](const fs::path& dir) {
         WriteFile(dir / "korvel.json", R"({"port":"1","storage_path":"x"})");
         fs::permissions(dir / "korvel.json", fs::perms::none);
       },
       true,
       defaults,
       {"Config file not found, using defaults."}},
      // Read but not JSON: the server says so and does not start.
      {"empty",
       [](const fs::path& dir) { WriteFile(dir / "korvel.json", ""); },
       false,
       "",
       {"Config file invalid: *"}},
  };
  TempDir scripts;
  const std::optional<std::string> unprivileged = UnprivilegedServer(scripts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged && !unprivileged) {
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot run the server unprivileged here\n";
      continue;
    }
    TempDir dir;
    c.prepare(dir.path());
    ProcessOptions options;
    options.cwd = dir.path();
    ChildProcess server(
        {c.unprivileged ? *unprivileged : KORVEL_BINARY, "server", "-config", "korvel.json"},
        options);
    if (c.banner.empty()) {
      EXPECT_EQ(server.Wait(), 1);
      EXPECT_EQ(server.Stdout(), "");
    } else if (server.WaitForOutput("\n")) {
      EXPECT_EQ(server.Stdout(), c.banner);
    } else {
      // The defaults name port 8080, which may be taken: then the server logs that instead of
      // a banner and stops, which is no concern here.
      EXPECT_NE(server.Stderr().find("listen tcp :8080: bind: "), std::string::npos)
          << server.Stderr();
    }
    const std::vector<std::string> messages = LogMessages(server.Stderr());
    ASSERT_GE(messages.size(), c.messages.size()) << server.Stderr();
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const std::string& want = c.messages[i];
      if (want.ends_with('*')) {
        EXPECT_TRUE(messages[i].starts_with(want.substr(0, want.size() - 1))) << messages[i];
      } else {
        EXPECT_EQ(messages[i], want);
      }
    }
    if (c.banner == defaults) {
      EXPECT_TRUE(fs::is_directory(dir / "uploads"));
    }
  }
}

}  // namespace
}  // namespace korvel::testing
