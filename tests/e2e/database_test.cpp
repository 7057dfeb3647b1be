// Several `korvel server` processes on one PostgreSQL database, as an operator runs them behind
// a load balancer: they behave as one server, and a database that goes away costs 503s while it
// is away and nothing after.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct DatabaseServer {
  std::string uri;
  std::string retention = "24h";
  std::int64_t maxFileSize = 10485760;
  std::vector<std::pair<std::string, std::string>> env;
};

DatabaseServer OnDatabase(std::string uri) {
  DatabaseServer server;
  server.uri = std::move(uri);
  return server;
}

ServerSettings SettingsFor(const DatabaseServer& s) {
  ServerSettings settings;
  // storage_path is set to show that it is left alone.
  settings.rawConfig = "{\"port\":\"@PORT@\",\"storage_path\":\"uploads\",\"database\":\"" + s.uri +
                       "\",\"max_file_size\":" + std::to_string(s.maxFileSize) +
                       ",\"retention\":\"" + s.retention + "\"}";
  settings.env = s.env;
  return settings;
}

std::vector<std::unique_ptr<ServerProcess>> Servers(int count, const DatabaseServer& s) {
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < count; ++i) {
    servers.push_back(std::make_unique<ServerProcess>(KORVEL_BINARY, SettingsFor(s)));
  }
  return servers;
}

int StatusOf(const std::optional<HttpResponse>& answer) { return answer ? answer->status : 0; }

std::string RowsLeft(const PostgresCluster& cluster) {
  return cluster.Query(
      "SELECT (SELECT count(*) FROM korvel_drops) || '/' || (SELECT count(*) FROM korvel_chunks)");
}

TEST(SeveralServers, ADropFromAnyIsServedByAnyOtherOnceAndTheRaceHasOneWinner) {
  PostgresCluster cluster;
  const std::string uri =
      "postgresql://korvel:not-shown@127.0.0.1:" + std::to_string(cluster.port()) +
      "/postgres?application_name=t";
  const auto servers = Servers(3, OnDatabase(uri));
  for (const auto& server : servers) {
    EXPECT_TRUE(server->process().WaitForOutput(
        "(Storage: postgresql://korvel@127.0.0.1:" + std::to_string(cluster.port()) +
        "/postgres?application_name=t, MaxSize: 10485760 bytes)\n"));
    EXPECT_FALSE(fs::exists(server->storage()));
  }
  for (std::size_t from = 0; from < servers.size(); ++from) {
    for (std::size_t to = 0; to < servers.size(); ++to) {
      if (from == to) continue;
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      // Both sides of the chunk boundary.
      for (const std::size_t size : {std::size_t{100}, std::size_t{(1 << 20) + 1}}) {
        const std::string bytes =
            PseudoRandomBytes(size, static_cast<std::uint32_t>(from * 3 + to));
        const std::string id = UploadRaw(servers[from]->port(), bytes);
        const auto served = Exchange(servers[to]->port(), DownloadRequest(id));
        ASSERT_EQ(StatusOf(served), 200);
        EXPECT_TRUE(served->body == bytes);
        EXPECT_EQ(StatusOf(Exchange(servers[from]->port(), DownloadRequest(id))), 404);
      }
    }
  }

  // Many drops, each raced by one downloader per server at once.
  constexpr int kDrops = 1000;
  std::vector<std::string> ids(kDrops);
  {
    std::vector<std::jthread> uploaders;
    for (std::size_t s = 0; s < servers.size(); ++s) {
      uploaders.emplace_back([&, s] {
        for (std::size_t i = s; i < kDrops; i += servers.size()) {
          ids[i] = UploadRaw(servers[s]->port(), "drop " + std::to_string(i));
        }
      });
    }
  }
  std::vector<std::atomic<int>> served(kDrops);
  std::vector<std::atomic<int>> missing(kDrops);
  std::atomic<int> wrong = 0;
  std::barrier together(static_cast<std::ptrdiff_t>(servers.size()));
  {
    std::vector<std::jthread> downloaders;
    for (const auto& server : servers) {
      downloaders.emplace_back([&, port = server->port()] {
        for (int i = 0; i < kDrops; ++i) {
          together.arrive_and_wait();
          const auto answer = Exchange(port, DownloadRequest(ids[i]));
          if (StatusOf(answer) == 200 && answer->body == "drop " + std::to_string(i)) {
            ++served[i];
          } else if (StatusOf(answer) == 404) {
            ++missing[i];
          } else {
            ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  int badDrops = 0;
  for (int i = 0; i < kDrops; ++i) {
    badDrops += served[i] != 1 || missing[i] != 2 ? 1 : 0;
  }
  EXPECT_EQ(badDrops, 0);
  EXPECT_EQ(RowsLeft(cluster), "0/0");
}

TEST(SeveralServers, EachExpiredDropIsRemovedAndLoggedOnceAcrossServers) {
  PostgresCluster cluster;
  DatabaseServer settings = OnDatabase(cluster.Uri());
  settings.retention = "1s";
  settings.env = {{"KORVEL_SWEEP_INTERVAL", "50ms"}};
  const auto servers = Servers(3, settings);
  constexpr int kBatch = 40;
  std::vector<std::string> ids;
  const auto upload = [&] {
    for (int i = 0; i < kBatch; ++i) {
      const std::string body = i % 10 == 0 ? std::string((1 << 20) + 7, 'e') : "expiring";
      ids.push_back(UploadRaw(servers[i % 3]->port(), body));
    }
  };
  const auto logs = [&] {
    std::string all;
    for (const auto& server : servers) all += server->process().Stderr();
    return all;
  };
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The second batch expires over many more passes of every server: a drop of the first
  // reported twice would show by then.
  for (int batch = 1; batch <= 2; ++batch) {
    upload();
    EXPECT_TRUE(
        Eventually([&] { return count(logs(), "Expired and removed: ") >= batch * kBatch; }, 30s));
  }
  const std::string all = logs();
  EXPECT_EQ(count(all, "Expired and removed: "), 2 * kBatch);
  for (const std::string& id : ids) {
    EXPECT_EQ(count(all, "Expired and removed: " + id + "\n"), 1) << id;
    EXPECT_EQ(StatusOf(Exchange(servers[0]->port(), DownloadRequest(id))), 404);
  }
  EXPECT_EQ(RowsLeft(cluster), "0/0");
}

// The peak resident set of `pid`, in KiB.
long PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

char ByteAt(std::uint64_t at) { return static_cast<char>((at * 2654435761u) >> 13); }

// Reads an answer's head and its chunked body from `fd`, comparing the body with ByteAt as it
// comes; the body's length, or -1 when a byte differs or the framing breaks.
std::int64_t ReadChunkedMatching(int fd) {
  std::string buffer;
  std::uint64_t at = 0;
  char piece[1 << 16];
  const auto fill = [&] {
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got <= 0) return false;
    buffer.append(piece, static_cast<std::size_t>(got));
    return true;
  };
  const auto line = [&](std::string& out) {
    for (;;) {
      if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
        out = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      if (!fill()) return false;
    }
  };
  std::string text;
  do {
    if (!line(text)) return -1;
  } while (!text.empty());
  for (;;) {
    if (!line(text)) return -1;
    std::uint64_t size = std::stoull(text, nullptr, 16);
    if (size == 0) return static_cast<std::int64_t>(at);
    while (size > 0) {
      if (buffer.empty() && !fill()) return -1;
      const std::size_t take = std::min<std::uint64_t>(size, buffer.size());
      for (std::size_t i = 0; i < take; ++i) {
        if (buffer[i] != ByteAt(at + i)) return -1;
      }
      buffer.erase(0, take);
      at += take;
      size -= take;
    }
    if (!line(text) || !text.empty()) return -1;
  }
}

TEST(SeveralServers, A256MiBDropGoesUpAndDownAtBoundedServerMemory) {
  PostgresCluster cluster;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed memory aside and shadow what is touched: the peak says nothing there,
  // and the round trip is what remains to check.
  constexpr bool kMeasured = false;
  constexpr std::uint64_t kSize = 64ULL << 20;
#else
  constexpr bool kMeasured = true;
  constexpr std::uint64_t kSize = 256ULL << 20;
#endif
  DatabaseServer settings = OnDatabase(cluster.Uri());
  settings.maxFileSize = kSize;
  ServerProcess server(KORVEL_BINARY, SettingsFor(settings));
  std::string id;
  {
    RawConnection upload(server.port());
    ASSERT_TRUE(upload.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                            std::to_string(kSize) + "\r\n\r\n"));
    std::string piece(1 << 20, '\0');
    for (std::uint64_t at = 0; at < kSize; at += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = ByteAt(at + i);
      ASSERT_TRUE(upload.Send(piece));
    }
    const auto stored = ParseResponse(upload.ReadResponse(120s));
    ASSERT_EQ(StatusOf(stored), 200);
    id = stored->body;
  }
  {
    RawConnection download(server.port());
    ASSERT_TRUE(download.Send(DownloadRequest(id)));
    EXPECT_EQ(ReadChunkedMatching(download.fd()), static_cast<std::int64_t>(kSize));
  }
  EXPECT_EQ(StatusOf(Exchange(server.port(), DownloadRequest(id))), 404);
  const long peak = PeakKib(server.process().pid());
  EXPECT_GT(peak, 0);
  if (kMeasured) {
    EXPECT_LT(peak, 64 * 1024) << "peak resident set in KiB";
  }
  RecordProperty("PeakResidentKib", std::to_string(peak));
  EXPECT_TRUE(Eventually([&] { return RowsLeft(cluster) == "0/0"; }));
}

// What users run: a file over 10 MiB goes in chunks, with a claim hash that each server must
// keep and check.
TEST(SeveralServers, TheClientSendsThroughOneAndGetsThroughAnother) {
  PostgresCluster cluster;
  DatabaseServer settings =
      OnDatabase("postgresql://korvel@127.0.0.1:" + std::to_string(cluster.port()) + "/postgres");
  settings.maxFileSize = 32 << 20;
  const auto servers = Servers(2, settings);
  TempDir sender;
  TempDir receiver;
  const std::string contents = PseudoRandomBytes((10 << 20) + 1, 7);
  WriteFile(sender / "report.bin", contents);
  const ProcessResult sent =
      Korvel({"send", "-file", "report.bin", "-host", servers[0]->url()}, sender.path());
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  const Drop drop = AnnouncedDrop(sent.out);
  EXPECT_EQ(cluster.Query("SELECT length(claim_hash) FROM korvel_drops"), "64");

  // Without the token the drop is refused and stays; the client, which has it, takes it.
  EXPECT_EQ(StatusOf(Exchange(servers[1]->port(), DownloadRequest(drop.id))), 403);
  const ProcessResult got = Korvel(
      {"get", "-id", drop.id, "-key", drop.key, "-host", servers[1]->url()}, receiver.path());
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(ReadFile(receiver / "downloaded_report.bin") == contents);
  EXPECT_EQ(RowsLeft(cluster), "0/0");
}

TEST(SeveralServers, HostileIdsAnswerNotFoundAndTouchNothing) {
  PostgresCluster cluster;
  ServerProcess server(KORVEL_BINARY, SettingsFor(OnDatabase(cluster.Uri())));
  const std::string kept = UploadRaw(server.port(), std::string((1 << 20) + 3, 'k'));
  const std::string table =
      "SELECT string_agg(id || state || size, ',') FROM korvel_drops;"
      "SELECT count(*) FROM korvel_chunks";
  const std::string before = cluster.Query(table);
  std::vector<std::string> targets =
      HostileDownloadTargets(kept.substr(0, 35) + "f", "%2fetc%2fpasswd", kept + "%27");
  for (const char* sql : {"%27%20OR%20%271%27=%271", "%27%3B%20DELETE%20FROM%20korvel_drops%3B--",
                          "x%27)%20OR%20true%20--"}) {
    targets.push_back(std::string("/download/") + sql);
    targets.push_back("/download/" + kept + sql);
  }
  for (const std::string& target : targets) {
    for (const char* method : {"GET", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + target.substr(0, 80));
      const auto answer = Exchange(
          server.port(), std::string(method) + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->status, 200);
      EXPECT_LT(answer->status, 500);
    }
  }
  EXPECT_EQ(cluster.Query(table), before);
  const auto served = Exchange(server.port(), DownloadRequest(kept));
  ASSERT_EQ(StatusOf(served), 200);
  EXPECT_EQ(served->body.size(), (1u << 20) + 3);
}

// Uploads and downloads its own drops until stopped, counting the answers; every exchange must
// end within a bounded time, database or not.
class Traffic {
 public:
  explicit Traffic(std::uint16_t port)
      : port_(port), thread_([this](std::stop_token stop) { Run(stop); }) {}

  int Count(int status) {
    const std::lock_guard lock(mutex_);
    return counts_[status];
  }
  // Stops, then fetches every drop stored but never served: each at most once.
  void Finish() {
    thread_.request_stop();
    thread_.join();
    for (const auto& [id, body] : unserved_) {
      const auto answer = Exchange(port_, DownloadRequest(id), 15s);
      // A download that met the database going away may have claimed its drop: then it is gone.
      EXPECT_TRUE(StatusOf(answer) == 404 || (StatusOf(answer) == 200 && answer->body == body));
    }
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(counts_[0], 0) << "exchanges without an answer";
    EXPECT_EQ(counts_[500], 0);
    EXPECT_EQ(servedTwice_, 0);
  }

 private:
  void Run(const std::stop_token& stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      const std::string body = "traffic " + std::to_string(i);
      const auto stored = Exchange(port_, UploadRequest(body), 15s);
      Note(StatusOf(stored));
      if (StatusOf(stored) != 200) continue;
      const auto served = Exchange(port_, DownloadRequest(stored->body), 15s);
      Note(StatusOf(served));
      if (StatusOf(served) == 200) {
        EXPECT_EQ(served->body, body);
        servedTwice_ += served_.insert(stored->body).second ? 0 : 1;
      } else {
        unserved_[stored->body] = body;
      }
    }
  }
  void Note(int status) {
    const std::lock_guard lock(mutex_);
    ++counts_[status];
  }

  const std::uint16_t port_;
  std::mutex mutex_;
  std::map<int, int> counts_;
  std::set<std::string> served_;
  std::map<std::string, std::string> unserved_;
  int servedTwice_ = 0;
  std::jthread thread_;  // last: started once everything it uses exists
};

TEST(SeveralServers, ADatabaseStoppedOrKilledCostsOnly503sWhileItIsDown) {
  PostgresCluster cluster;
  ServerProcess server(KORVEL_BINARY, SettingsFor(OnDatabase(cluster.Uri())));
  std::map<std::string, std::string> acknowledged;  // answered 200 before an outage
  const auto store = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::size_t size = i % 4 == 0 ? (3 << 20) + static_cast<std::size_t>(i) : 500;
      const std::string bytes =
          PseudoRandomBytes(size, static_cast<std::uint32_t>(acknowledged.size()));
      const std::string id = UploadRaw(server.port(), bytes);
      if (!id.empty()) acknowledged[id] = bytes;
    }
  };
  store(8);
  Traffic traffic(server.port());
  // Waits until the traffic has had `more` further answers of `status`.
  const auto awaitMore = [&](int status, int more) {
    const int before = traffic.Count(status);
    return Eventually([&] { return traffic.Count(status) >= before + more; }, 30s);
  };
  ASSERT_TRUE(awaitMore(200, 5));
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    if (kill) {
      cluster.Kill();
    } else {
      ASSERT_TRUE(cluster.Stop());
    }
    EXPECT_TRUE(awaitMore(503, 3));
    EXPECT_TRUE(server.process().WaitForOutput("Storage unavailable: ", true));
    ASSERT_TRUE(cluster.Start());
    EXPECT_TRUE(awaitMore(200, 5));
    store(8);
  }
  traffic.Finish();
  for (const auto& [id, bytes] : acknowledged) {
    const auto served = Exchange(server.port(), DownloadRequest(id), 15s);
    ASSERT_EQ(StatusOf(served), 200) << id;
    EXPECT_TRUE(served->body == bytes) << id;
    EXPECT_EQ(StatusOf(Exchange(server.port(), DownloadRequest(id))), 404);
  }
  EXPECT_TRUE(server.process().Running());
}

TEST(SeveralServers, AfterTheDatabaseRestartsEveryRequestIsAnsweredAtOnce) {
  PostgresCluster cluster;
  ServerProcess server(KORVEL_BINARY, SettingsFor(OnDatabase(cluster.Uri())));
  // Several connections pooled, as a busy server has them.
  {
    std::barrier start(8);
    std::vector<std::jthread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        start.arrive_and_wait();
        const std::string id = UploadRaw(server.port(), "warm");
        EXPECT_EQ(StatusOf(Exchange(server.port(), DownloadRequest(id))), 200);
      });
    }
  }
  ASSERT_TRUE(cluster.Stop());
  ASSERT_TRUE(cluster.Start());
  std::vector<int> statuses;
  for (int i = 0; i < 10; ++i) {
    const auto stored = Exchange(server.port(), UploadRequest("after " + std::to_string(i)));
    statuses.push_back(StatusOf(stored));
    if (StatusOf(stored) != 200) continue;
    statuses.push_back(StatusOf(Exchange(server.port(), DownloadRequest(stored->body))));
  }
  EXPECT_EQ(statuses, std::vector<int>(20, 200));
}

// A sender that declared a large body, sent part of it and went quiet.
class QuietSender {
 public:
  static constexpr std::size_t kSize = 3 << 20;

  explicit QuietSender(std::uint16_t port) : connection_(port) {
    EXPECT_TRUE(connection_.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                 std::to_string(kSize) + "\r\n\r\n" + std::string(kSize / 2, 'q')));
  }
  // Sends the rest; the drop's ID once stored, or "".
  std::string Finish() {
    EXPECT_TRUE(connection_.Send(std::string(kSize - kSize / 2, 'q')));
    const auto stored = ParseResponse(connection_.ReadResponse(30s));
    return StatusOf(stored) == 200 ? stored->body : "";
  }

 private:
  RawConnection connection_;
};

TEST(SeveralServers, QuietSendersHoldNoDatabaseConnectionAndNoTransaction) {
  PostgresCluster cluster;
  ServerProcess server(KORVEL_BINARY, SettingsFor(OnDatabase(cluster.Uri())));
  // As many as the server has database connections.
  constexpr int kSenders = 24;
  std::vector<std::unique_ptr<QuietSender>> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(std::make_unique<QuietSender>(server.port()));
  // Each has its first chunk staged by now.
  ASSERT_TRUE(Eventually([&] {
    return cluster.Query("SELECT count(*) FROM korvel_drops WHERE state = 'staging'") ==
           std::to_string(kSenders);
  }));
  EXPECT_EQ(cluster.Query("SELECT count(*) FROM pg_stat_activity"
                          " WHERE application_name = 'korvel' AND state LIKE 'idle in%'"),
            "0");
  for (int i = 0; i < 5; ++i) {
    const std::string id = UploadRaw(server.port(), "meanwhile");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(StatusOf(Exchange(server.port(), DownloadRequest(id), 5s)), 200);
  }
  for (auto& sender : senders) {
    const std::string id = sender->Finish();
    ASSERT_FALSE(id.empty());
    const auto served = Exchange(server.port(), DownloadRequest(id), 30s);
    ASSERT_EQ(StatusOf(served), 200);
    EXPECT_EQ(served->body, std::string(QuietSender::kSize, 'q'));
  }
  EXPECT_EQ(RowsLeft(cluster), "0/0");
}

}  // namespace
}  // namespace korvel::testing
