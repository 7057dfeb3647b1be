/*
 * Runs handleUpload and handleDownload directly, with no socket and no router in between, against
 * a real directory store in a temporary directory. The fixture builds each request, hands it to
 * the handler with the store and a captured log, and returns the response. A test then compares
 * three things: the response, the entries left in the storage directory, and the text that was
 * logged. Most download tests write the drop's file straight into storage, so they do not depend
 * on uploading.
 */
#include "server/drop/drop_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/http/request_target.hpp"
#include "server/store/directory/reopening_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;
using testing::ListDir;
using testing::ReadFile;
using testing::WriteFile;

// A fixed ID in the lower-case form that downloads accept, so a test can put a file of this name
// into storage and ask for it without an upload.
constexpr const char* kId = "0123abcd-4567-4890-abcd-ef0123456789";

// A storage directory and a log file beside it.
class DropServiceTest : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so store_ is constructed with a path that does
  // not exist yet; the directory has to be there by the first request.
  DropServiceTest() { fs::create_directory(storage_); }

  // The defaults describe a complete POST. The body is set whatever the outcome, so a refusal test
  // can show that bytes which did arrive are not stored.
  Response Upload(std::string body, BodyOutcome outcome = BodyOutcome::kOk,
                  std::string method = "POST") {
    Request request;
    request.method = std::move(method);
    request.target = request.path = "/upload";
    request.body = std::move(body);
    request.bodyOutcome = outcome;
    return handleUpload(request, Store(), log_);
  }

  // `target` as sent; decoded as the listener does.
  Response Download(const std::string& target, std::string method = "GET") {
    Request request;
    request.method = std::move(method);
    request.target = target;
    // Calling value() means a target has to decode; one with a broken escape fails the test here
    // instead of reaching the handler.
    request.path = DecodeTargetPath(target).value();
    return handleDownload(request, Store(), log_);
  }

  std::string Log() const { return logFile_.Text(); }

  DropStore& Store() { return store_; }

  // The order of these members matters: storage_ is built from dir_, log_ writes to logFile_'s
  // descriptor and store_ needs storage_. Destruction runs the other way, so the store goes before
  // the directory under it.
  testing::TempDir dir_;
  fs::path storage_ = dir_ / "uploads";
  testing::LogCapture logFile_;
  Logger log_{logFile_.fd()};
  ReopeningStore store_{storage_.string(), {}};
};

TEST_F(DropServiceTest, UploadStoresTheExactBytesUnderANewId) {
  // The length is given because the text holds a NUL: 6 + 1 + 4 + 1 = 12 bytes. Built from the
  // pointer alone, the string would end after "sealed".
  const std::string body("sealed\0text\xff", 12);
  // No umask to hide a mode too open: the drop is the server's alone.
  const mode_t oldMask = ::umask(0);
  const Response response = Upload(body);
  ::umask(oldMask);
  ASSERT_EQ(response.status, 200);
  EXPECT_TRUE(IsDropId(response.body));
  EXPECT_TRUE(response.headers.empty());
  // The drop is the sole entry, so no temporary file is left beside it.
  EXPECT_EQ(ListDir(storage_), std::vector<std::string>{response.body});
  EXPECT_EQ(ReadFile(storage_ / response.body), body);
  EXPECT_EQ(fs::status(storage_ / response.body).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(Log().find("Stored new item: " + response.body + " (12 bytes)\n"), std::string::npos);
}

TEST_F(DropServiceTest, EmptyUploadIsAnEmptyDrop) {
  const Response response = Upload("");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(ReadFile(storage_ / response.body), "");
}

TEST_F(DropServiceTest, UploadRefusals) {
  const Response get = Upload("x", BodyOutcome::kOk, "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
  // Methods are matched by case, so "post" is refused just as GET is.
  EXPECT_EQ(Upload("x", BodyOutcome::kOk, "post").status, 405);

  // Neither refused method left a line about it in the log.
  EXPECT_EQ(Log().find("Method"), std::string::npos);

  // A client that vanished mid-body sent nothing too large: it is logged, and counted, as
  // what happened.
  struct Case {
    BodyOutcome outcome;
    int status;
    const char* body;
    const char* line;
  };
  const Case cases[] = {
      {BodyOutcome::kTooLarge, 413, "File too large\n", "Upload rejected: too large\n"},
      {BodyOutcome::kBroken, 400, "Bad Request\n",
       "Upload abandoned: the connection ended before the whole body arrived\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The log grows from case to case, so its length is noted first and the checks below look at
    // what this upload added.
    const std::size_t logged = Log().size();
    const Response response = Upload("partial", c.outcome);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_TRUE(response.closeAfter);
    EXPECT_TRUE(ListDir(storage_).empty());
    const std::string line = Log().substr(logged);
    // The end of the line is compared, which leaves room for whatever the logger puts before the
    // message; the count below then shows that it is a single line.
    EXPECT_TRUE(line.ends_with(c.line)) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

TEST_F(DropServiceTest, UploadWithoutStorageDirectoryIsAStorageError) {
  fs::remove(storage_);
  const Response response = Upload("data");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "Storage error\n");
  // The search stops at the slash because the test cannot know the file name that would follow it.
  EXPECT_NE(Log().find("Disk write error: open " + storage_.string() + "/"), std::string::npos);
  EXPECT_NE(Log().find("No such file or directory\n"), std::string::npos);
}

TEST_F(DropServiceTest, DownloadServesOnceThenBurns) {
  WriteFile(storage_ / kId, "the drop");
  const Response first = Download(std::string("/download/") + kId);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "the drop");
  EXPECT_TRUE(first.headers.empty());
  EXPECT_TRUE(ListDir(storage_).empty());
  EXPECT_NE(Log().find(std::string("Item retrieved and burned: ") + kId + "\n"), std::string::npos);

  const Response second = Download(std::string("/download/") + kId);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "File not found or already burnt\n");
}

TEST_F(DropServiceTest, DropsComeBackWholeWhateverTheirSize) {
  // Around the size a single read takes, and well past it.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
    SCOPED_TRACE(size);
    std::string drop(size, '\0');
    // i * 7 alone repeats every 256 bytes, so blocks of 65536 would look alike. Adding i / 251
    // shifts the pattern: byte 0 is 0, byte 65536 is 5 and byte 131072 is 10, so a block that is
    // repeated or out of place shows up.
    for (std::size_t i = 0; i < size; ++i) drop[i] = static_cast<char>(i * 7 + i / 251);
    WriteFile(storage_ / kId, drop);
    const Response response = Download(std::string("/download/") + kId);
    EXPECT_EQ(response.status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print up to 196613 bytes of drop.
    EXPECT_TRUE(response.body == drop);
    EXPECT_TRUE(ListDir(storage_).empty());
  }
}

TEST_F(DropServiceTest, OnlyGetConsumes) {
  WriteFile(storage_ / kId, "x");
  const std::string target = std::string("/download/") + kId;
  const Response head = Download(target, "HEAD");
  EXPECT_EQ(head.status, 200);
  // The size of "x", reported without a body while the file stays where it is.
  EXPECT_EQ(head.headLength, 1u);
  EXPECT_EQ(ListDir(storage_).size(), 1u);
  EXPECT_EQ(Log(), "");

  const Response other = Download(target, "DELETE");
  EXPECT_EQ(other.status, 405);
  EXPECT_EQ(other.body, "Method not allowed\n");
  EXPECT_EQ(ListDir(storage_).size(), 1u);
  EXPECT_EQ(Download(target).status, 200);
  // The GET above burnt the drop, so HEAD has nothing left to describe.
  EXPECT_EQ(Download(target, "HEAD").status, 404);
}

TEST_F(DropServiceTest, IdsNotOfTheDropFormTouchNothing) {
  // Files an ID must never reach: the storage directory's neighbours and its own entries.
  WriteFile(dir_ / "korvel.json", "{}");
  WriteFile(storage_ / "notes", "n");
  WriteFile(storage_ / "0123ABCD-4567-4890-ABCD-EF0123456789", "upper");
  // A health check's drop is its own.
  const std::string probe = ProbeDropId(0);
  WriteFile(storage_ / probe, "korvel health probe");
  // Download does not go through the router, so no redirect cleans these paths: "%2e%2e" reaches
  // the handler as "..". The others miss the ID form by being empty, in upper case, one character
  // too long, or followed by a slash or a NUL. The probe's ID has to be refused although its file
  // exists.
  for (const std::string& target : std::vector<std::string>{
           "/download/", "/download/.", "/download/..", "/download/%2e%2e",
           "/download/%2E%2E/korvel.json", "/download/..%2fkorvel.json",
           "/download/..%5ckorvel.json", "/download/notes",
           "/download/0123ABCD-4567-4890-ABCD-EF0123456789",
           "/download/0123abcd-4567-4890-abcd-ef0123456789x",
           "/download/0123abcd-4567-4890-abcd-ef0123456789/",
           "/download/0123abcd-4567-4890-abcd-ef0123456789%00", "/download/" + probe}) {
    SCOPED_TRACE(target);
    const Response response = Download(target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "File not found or already burnt\n");
  }
  EXPECT_EQ(ListDir(storage_),
            (std::vector<std::string>{probe, "0123ABCD-4567-4890-ABCD-EF0123456789", "notes"}));
  EXPECT_EQ(ReadFile(dir_ / "korvel.json"), "{}");
  EXPECT_EQ(Log(), "");
}

TEST_F(DropServiceTest, EscapedIdIsDecoded) {
  WriteFile(storage_ / kId, "x");
  // "%2d" is the first hyphen and "%39" the final 9, so the decoded path names kId.
  EXPECT_EQ(Download("/download/0123abcd%2d4567-4890-abcd-ef012345678%39").status, 200);
}

TEST_F(DropServiceTest, EntriesThatAreNotRegularFilesAreReadErrors) {
  fs::create_directory(storage_ / kId);
  EXPECT_EQ(Download(std::string("/download/") + kId).body, "Read error\n");
  fs::remove(storage_ / kId);
  WriteFile(dir_ / "secret", "s");
  fs::create_symlink(dir_ / "secret", storage_ / kId);
  // The link points to a readable regular file, so the error shows that links are not followed.
  const Response link = Download(std::string("/download/") + kId);
  EXPECT_EQ(link.status, 500);
  EXPECT_EQ(link.body, "Read error\n");
  EXPECT_TRUE(fs::is_symlink(storage_ / kId));
  fs::remove(storage_ / kId);
  // A pipe that nobody writes to reads as empty, and must not pass as an empty drop.
  ASSERT_EQ(::mkfifo((storage_ / kId).c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, so a plain blocking open would hang
  // the test here.
  EXPECT_EQ(Download(std::string("/download/") + kId).body, "Read error\n");
  EXPECT_TRUE(fs::is_fifo(storage_ / kId));
}

TEST_F(DropServiceTest, ADropThatCannotBeBurntIsNotServed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  WriteFile(storage_ / kId, "x");
  // Without write permission on the directory the file can still be opened and read, but not
  // unlinked, which is the step that burns it.
  fs::permissions(storage_, fs::perms::owner_read | fs::perms::owner_exec);
  const Response response = Download(std::string("/download/") + kId);
  // Restored before the checks, so that a failing one does not leave behind a directory that
  // cannot be emptied.
  fs::permissions(storage_, fs::perms::owner_all);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(ReadFile(storage_ / kId), "x");
}

TEST_F(DropServiceTest, ConcurrentDownloadsServeADropOnce) {
  for (int round = 0; round < 20; ++round) {
    // Each round can reuse the ID because the download that won the round before removed the file.
    WriteFile(storage_ / kId, "once");
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The threads share one store and one logger, and hold references to this round's counters;
      // they are joined before those go out of scope.
      threads.emplace_back([&] {
        const Response response = Download(std::string("/download/") + kId);
        if (response.status == 200) {
          ++served;
          EXPECT_EQ(response.body, "once");
        } else {
          ++refused;
          EXPECT_EQ(response.status, 404);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(served.load(), 1);
    // Of eight threads one wins, and the other seven have to see a plain 404, not a read error
    // from losing the race.
    EXPECT_EQ(refused.load(), 7);
  }
}

}  // namespace
}  // namespace korvel::server
