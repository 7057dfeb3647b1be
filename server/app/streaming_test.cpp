// The listener and the drop handlers over a store, as the service runs them, with a store that
// fails or stalls on demand.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/drop/router.hpp"
#include "server/http/http_listener.hpp"
#include "server/ops/expiry.hpp"
#include "server/store/directory/directory_store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;
using korvel::testing::CountOpenFds;
using korvel::testing::Eventually;
using korvel::testing::Exchange;
using korvel::testing::FaultyStore;
using korvel::testing::ListDir;
using korvel::testing::RawConnection;
using korvel::testing::ReadFile;
using korvel::testing::StoreFault;
using korvel::testing::StoreOperation;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;
using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string Upload(const std::string& body) {
  return "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string Get(const std::string& id) {
  return "GET /download/" + id + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// A listener on a free port whose uploads and downloads go through a FaultyStore over a
// temporary storage directory. The log goes to a file.
class StreamingTest : public ::testing::Test {
 protected:
  StreamingTest() { fs::create_directory(storage_); }
  ~StreamingTest() override {
    if (listener_) {
      listener_->Stop();
      thread_.join();
    }
    listener_.reset();
  }

  void Serve() {
    auto listener = HttpListener::Listen(
        "", 64 << 20, [this](const Request& request) { return Dispatch(request, faulty_, log_); },
        log_, limits_, [this](const Request& r) { return UploadSinkFor(r, faulty_, log_); });
    ASSERT_TRUE(listener.has_value()) << listener.error();
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { listener_->Serve(); });
  }

  std::uint16_t port() const { return listener_->Port(); }
  std::string Log() const { return logFile_.Text(); }

  TempDir dir_;
  fs::path storage_ = dir_ / "uploads";
  korvel::testing::LogCapture logFile_;
  Logger log_{logFile_.fd()};
  ConnectionLimits limits_;
  std::unique_ptr<DirectoryStore> store_ = [this] {
    fs::create_directory(storage_);
    return DirectoryStore::Open(storage_.string()).value();
  }();
  FaultyStore faulty_{*store_};
  std::unique_ptr<HttpListener> listener_;
  std::thread thread_;
};

TEST_F(StreamingTest, AStoreFailingAnywhereInAStreamedUploadPublishesNothing) {
  Serve();
  // Several 64 KiB pieces, so that the second Write comes while the body still arrives.
  const std::string body(300 * 1024, 'u');
  const struct {
    const char* name;
    StoreOperation operation;
    int onCall;
  } cases[] = {
      {"create", StoreOperation::kCreate, 1},
      // Calls count over the wrapper's life: the upload after the first case wrote once.
      {"second piece", StoreOperation::kWrite, 3},
      {"publish", StoreOperation::kPublish, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faulty_.Inject(
        c.operation,
        StoreFault{.onCall = c.onCall, .fail = StorageErrorKind::kNoSpace, .before = {}});
    const auto refused = Exchange(port(), Upload(body));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body, "Storage error\n");
    EXPECT_TRUE(Eventually([&] { return ListDir(storage_).empty(); })) << ListDir(storage_)[0];
    faulty_.Inject(c.operation, {});
    const auto stored = Exchange(port(), Upload("after the fault"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(ReadFile(storage_ / stored->body), "after the fault");
    fs::remove(storage_ / stored->body);
  }
  // One failure line per case, and only the uploads after the faults were stored.
  const std::string log = Log();
  EXPECT_EQ(Count(log, " Disk write error: "), 3u) << log;
  EXPECT_EQ(Count(log, " Stored new item: "), 3u) << log;
}

// A slow device is not the client's fault: the wait for the store is no idle time.
// More takes stuck on the device than the listener has threads of its own: spares step in, and
// looks at the store are answered meanwhile.
TEST_F(StreamingTest, LooksAreAnsweredWhileTakesPinMoreThreadsThanTheListenerHas) {
  Serve();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto stored = Exchange(port(), Upload("drop " + std::to_string(i)));
    ASSERT_TRUE(stored.has_value());
    ids.push_back(stored->body);
  }
  std::promise<void> gate;
  // The three drops' takes wait on the device; a take of a missing drop finds nothing at once.
  faulty_.Inject(StoreOperation::kTake, {.onCall = 0,
                                         .fail = std::nullopt,
                                         .before = [open = gate.get_future().share(),
                                                    held = std::make_shared<std::atomic<int>>(0)] {
                                           if (held->fetch_add(1) < 3) open.wait();
                                         }});
  std::vector<std::thread> stuck;
  std::atomic<int> served{0};
  for (const std::string& id : ids) {
    stuck.emplace_back([&, id] {
      const auto got = Exchange(port(), Get(id), 20s);
      if (got && got->status == 200) ++served;
    });
    ASSERT_TRUE(Eventually([&] {
      return static_cast<std::size_t>(faulty_.Calls(StoreOperation::kTake)) == stuck.size();
    }));
  }

  RawConnection looker(port());
  ASSERT_TRUE(looker.Send("HEAD /download/" + ids[0] + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto head = korvel::testing::ParseResponse(looker.ReadResponse(5s, true), true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.at("content-length"), "6");
  const auto missing = Exchange(port(), Get("00000000-0000-4000-8000-000000000000"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(served.load(), 0);

  gate.set_value();
  for (auto& thread : stuck) thread.join();
  EXPECT_EQ(served.load(), 3);
  EXPECT_TRUE(ListDir(storage_).empty());
}

TEST_F(StreamingTest, AWaitForTheStoreLongerThanTheIdleTimeoutIsAnswered) {
  limits_.idleTimeout = 200ms;
  limits_.headerTimeout = 200ms;
  Serve();
  const auto stored = Exchange(port(), Upload("slow"));
  ASSERT_TRUE(stored.has_value());
  faulty_.Inject(StoreOperation::kTake, korvel::testing::Delay(700ms));
  const auto served = Exchange(port(), Get(stored->body));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "slow");
}

// Answers made after a wait for the store: the connection goes on to its next request, whether
// it comes after the answer or already waits behind it, and an idle one still times out.
TEST_F(StreamingTest, AKeptAliveConnectionGoesOnAfterAnswersMadeInStorage) {
  limits_.idleTimeout = 300ms;
  Serve();
  RawConnection connection(port());
  const auto answer = [&] { return korvel::testing::ParseResponse(connection.ReadResponse()); };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string one = "one " + std::to_string(round);
    const std::string two = "two " + std::to_string(round);
    ASSERT_TRUE(connection.Send(Upload(one)));
    const auto first = answer();
    ASSERT_TRUE(first && first->status == 200);
    // Sent together: the second waits in the buffer while the first is answered.
    ASSERT_TRUE(connection.Send(Upload(two) + Get(first->body)));
    const auto second = answer();
    const auto served = answer();
    ASSERT_TRUE(second && second->status == 200 && served);
    EXPECT_EQ(served->body, one);
    ASSERT_TRUE(connection.Send(Get(second->body)));
    const auto servedToo = answer();
    ASSERT_TRUE(servedToo);
    EXPECT_EQ(servedToo->body, two);
  }
  EXPECT_TRUE(connection.PeerClosed(5000ms));
  EXPECT_NE(Log().find("no progress within idle_timeout"), std::string::npos) << Log();
}

TEST_F(StreamingTest, TwoDownloadsOfALargeDropRacingASweepServeItOnceAndWhole) {
  Serve();
  std::string drop(5 << 20, '\0');
  for (std::size_t i = 0; i < drop.size(); ++i) drop[i] = static_cast<char>(i * 31 + i / 4093);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto stored = Exchange(port(), Upload(drop));
    ASSERT_TRUE(stored.has_value());
    const std::string id = stored->body;
    std::atomic<int> served{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        const auto got = Exchange(port(), Get(id), 20s);
        if (got && got->status == 200 && got->body == drop) {
          ++served;
        } else if (!got || got->status != 404) {
          ++unexpected;
        }
      });
    }
    threads.emplace_back([&] { SweepStore(*store_, -1h, log_, std::chrono::system_clock::now()); });
    for (auto& thread : threads) thread.join();
    const std::string log = Log();
    const bool expired = log.find("Expired and removed: " + id) != std::string::npos;
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(served.load() + (expired ? 1 : 0), 1) << log;
    EXPECT_TRUE(ListDir(storage_).empty());
  }
}

TEST_F(StreamingTest, ADownloadWhoseClientStopsReadingIsBurntAndLetGo) {
  limits_.idleTimeout = 300ms;
  Serve();
  const auto stored = Exchange(port(), Upload(std::string(16 << 20, 'r')));
  ASSERT_TRUE(stored.has_value());
  const int fdsBefore = CountOpenFds(::getpid());
  {
    RawConnection reader(port());
    const int small = 4096;
    ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(reader.Send(Get(stored->body)));
    EXPECT_TRUE(
        Eventually([&] { return Log().find("Item retrieved and burned") != std::string::npos; }));
    EXPECT_TRUE(ListDir(storage_).empty());
    // The client reads nothing more: the idle timeout ends the answer, and with it the drop's
    // open file.
    EXPECT_TRUE(Eventually(
        [&] { return Log().find("no progress within idle_timeout") != std::string::npos; }));
    EXPECT_TRUE(Eventually([&] { return CountOpenFds(::getpid()) <= fdsBefore + 1; }))
        << CountOpenFds(::getpid()) << " descriptors open, " << fdsBefore << " before";
  }
  EXPECT_TRUE(Eventually([&] { return CountOpenFds(::getpid()) <= fdsBefore; }));
}

// Stalled uploads give their piece back: with room for one piece in all, uploads still go
// through beside others stopped half-way through a piece.
TEST_F(StreamingTest, UploadsStalledMidPieceLeaveRoomForOthers) {
  limits_.bufferMemory = 64 * 1024;
  Serve();
  std::deque<RawConnection> stalled;  // connections cannot move
  for (int i = 0; i < 3; ++i) {
    stalled.emplace_back(port());
    stalled.back().Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" +
                        std::string(70000, 's'));
  }
  for (int i = 0; i < 3; ++i) {
    const auto answer = Exchange(port(), Upload(std::string(200000, 'u')));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
  }
}

// An upload holds two descriptors: past their share uploads are refused, and what the rest of
// the descriptors are kept for still works.
TEST_F(StreamingTest, UploadsPastTheirShareOfDescriptorsAreRefusedAndDownloadsGoOn) {
  limits_.descriptors = 12;  // uploads may use 9: four stalled ones hold 8
  Serve();
  auto stored = Exchange(port(), Upload("kept for later"));
  ASSERT_TRUE(stored.has_value());
  std::deque<RawConnection> stalled;  // connections cannot move
  for (int i = 0; i < 4; ++i) {
    stalled.emplace_back(port());
    stalled.back().Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nab");
  }
  // All four hold their files before the next upload comes: otherwise that one may be let in
  // and a stalled one refused in its place.
  ASSERT_TRUE(Eventually([&] { return faulty_.Calls(StoreOperation::kCreate) == 5; }));
  int lastStatus = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        const auto refused = Exchange(port(), Upload("one too many"));
        lastStatus = refused ? refused->status : -1;
        return refused && refused->status == 503 && refused->body == "Server busy\n";
      },
      30s))
      << "last answer " << lastStatus << "; log:\n"
      << Log();
  EXPECT_GE(Count(Log(), "http: upload refused: too many descriptors in use"), 1u);
  const auto download = Exchange(port(), Get(stored->body));
  ASSERT_TRUE(download.has_value());
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, "kept for later");
  stalled.clear();  // their descriptors come back, and so do uploads
  EXPECT_TRUE(Eventually([&] {
    const auto again = Exchange(port(), Upload("room again"));
    return again && again->status == 200;
  }));
}

}  // namespace
}  // namespace korvel::server

namespace korvel::server {
namespace {

// A download's answer is the same whichever way it was made: from a fast store or one that
// makes the handler wait, a drop small enough to go whole or one streamed from its file, a drop
// or none. Only the framing may differ.
TEST_F(StreamingTest, OneAnswerWhateverPathMadeIt) {
  Serve();
  const std::string small(100, 's');
  const std::string large(3 << 20, 'l');
  const auto store = [&](const std::string& body) {
    const auto stored = Exchange(port(), Upload(body), 20s);
    EXPECT_TRUE(stored && stored->status == 200);
    return stored ? stored->body : std::string();
  };
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  struct Case {
    const char* name;
    std::string method;
    std::string id;
    bool slowStore;
    int status;
    std::size_t size;  // of the drop: Korvel-Size on HEAD, the body on GET
  };
  const Case cases[] = {
      {"HEAD, small", "HEAD", store(small), false, 200, small.size()},
      {"HEAD, small, slow store", "HEAD", store(small), true, 200, small.size()},
      {"HEAD, large", "HEAD", store(large), false, 200, large.size()},
      {"HEAD, missing", "HEAD", missing, false, 404, 0},
      {"HEAD, missing, slow store", "HEAD", missing, true, 404, 0},
      {"GET, small", "GET", store(small), false, 200, small.size()},
      {"GET, small, slow store", "GET", store(small), true, 200, small.size()},
      {"GET, large", "GET", store(large), false, 200, large.size()},
      {"GET, large, slow store", "GET", store(large), true, 200, large.size()},
      {"GET, missing", "GET", missing, false, 404, 0},
      {"GET, missing, slow store", "GET", missing, true, 404, 0},
  };
  const auto framing = [](const std::string& name) {
    return name == "content-length" || name == "transfer-encoding" || name == "connection" ||
           name == "date";
  };
  std::map<std::string, std::set<std::string>> namesOf;  // by method and status
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StoreFault fault = c.slowStore ? korvel::testing::Delay(20ms) : StoreFault{};
    faulty_.Inject(StoreOperation::kTake, fault);
    faulty_.Inject(StoreOperation::kStat, fault);
    const bool head = c.method == "HEAD";
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.method + " /download/" + c.id + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto answer = korvel::testing::ParseResponse(connection.ReadResponse(20s, head), head);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->headers["cache-control"], "no-store");
    EXPECT_EQ(answer->headers["x-content-type-options"], "nosniff");
    if (c.status == 200 && head) {
      EXPECT_EQ(answer->headers["korvel-size"], std::to_string(c.size));
    }
    if (c.status == 200 && !head) {
      EXPECT_EQ(answer->body.size(), c.size);
    }
    std::set<std::string> names;
    for (const auto& [name, value] : answer->headers) {
      if (!framing(name)) names.insert(name);
    }
    const auto [seen, first] = namesOf.emplace(c.method + std::to_string(c.status), names);
    if (!first) {
      EXPECT_EQ(names, seen->second) << "unlike the first answer of its kind";
    }
  }
}

}  // namespace
}  // namespace korvel::server
