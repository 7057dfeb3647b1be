// A stop asked for with SIGTERM or SIGINT: no new connections, requests under way finish (within
// shutdown_timeout), nothing half-uploaded is kept, and the process exits with status 0.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/server_process.hpp"

namespace korvel::testing {
namespace {

constexpr std::size_t kFiveMiB = 5 * 1024 * 1024;

// True once a connection to `port` is refused: the server no longer listens there.
bool Refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(port);
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

bool HasUnfinishedUpload(const ServerProcess& server) {
  for (const std::string& name : server.StoredDrops()) {
    if (name.starts_with(".upload-")) return true;
  }
  return false;
}

std::string UploadHeader(std::size_t length) {
  return "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

TEST(CleanStop, AnUploadAndADownloadUnderWayFinishThenTheServerExitsWithZero) {
  ServerProcess server(KORVEL_BINARY);
  const std::string stored = PseudoRandomBytes(kFiveMiB, 1);
  const std::string id = UploadRaw(server.port(), stored);
  ASSERT_FALSE(id.empty());

  // A download whose answer has begun: the drop is taken and logged.
  RawConnection download(server.port());
  ASSERT_TRUE(download.Send(DownloadRequest(id)));
  ASSERT_TRUE(server.process().WaitForOutput("Item retrieved and burned: " + id, true));
  // An upload half sent: its first pieces are already on their way to storage.
  const std::string uploaded = PseudoRandomBytes(kFiveMiB, 2);
  RawConnection upload(server.port());
  ASSERT_TRUE(upload.Send(UploadHeader(uploaded.size()) + uploaded.substr(0, kFiveMiB / 2)));
  ASSERT_TRUE(Eventually([&] { return HasUnfinishedUpload(server); }));
  // A connection with no request under way is not waited for.
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.Send(DownloadRequest("00000000-0000-4000-8000-000000000000")));
  ASSERT_TRUE(idle.ReadResponse().starts_with("HTTP/1.1 404"));

  server.process().Signal(SIGTERM);
  ASSERT_TRUE(server.process().WaitForOutput("Shutting down: ", true));
  EXPECT_TRUE(Eventually([&] { return Refused(server.port()); }));
  EXPECT_TRUE(idle.PeerClosed());

  ASSERT_TRUE(upload.Send(uploaded.substr(kFiveMiB / 2)));
  const auto answer = ParseResponse(upload.ReadResponse(20s));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.at("connection"), "close");
  const auto served = ParseResponse(download.ReadResponse(20s));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(served->body == stored) << "the download came out cut or changed";
  // Both clients close as told; the server waits for nothing more.
  upload.ShutdownWrite();
  download.ShutdownWrite();

  EXPECT_EQ(server.process().Wait(), 0) << server.process().Stderr();
  EXPECT_EQ(server.StoredDrops(), std::vector<std::string>{answer->body});
  EXPECT_TRUE(ReadFile(server.storage() / answer->body) == uploaded);
  EXPECT_NE(server.process().Stderr().find("Shutting down: all connections finished\n"),
            std::string::npos)
      << server.process().Stderr();
}

TEST(CleanStop, AnUploadStillRunningAtTheDeadlineIsCutAndNotStored) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    ServerSettings settings;
    settings.rawConfig = R"({"port":"@PORT@","storage_path":"uploads",)"
                         R"("max_file_size":10485760,"shutdown_timeout":"200ms"})";
    ServerProcess server(KORVEL_BINARY, settings);
    RawConnection upload(server.port());
    ASSERT_TRUE(upload.Send(UploadHeader(kFiveMiB) + std::string(kFiveMiB / 4, 'x')));
    ASSERT_TRUE(Eventually([&] { return HasUnfinishedUpload(server); }));

    server.process().Signal(signal);
    EXPECT_EQ(server.process().Wait(), 0) << server.process().Stderr();
    const std::string log = server.process().Stderr();
    EXPECT_NE(
        log.find("Shutting down: 1 connection open, waiting up to 200ms for them to finish\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Shutting down: 1 connection still open after 200ms, closing it\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Stored new item"), std::string::npos) << log;
    EXPECT_EQ(server.StoredDrops(), std::vector<std::string>{});
    EXPECT_FALSE(upload.ReadResponse().starts_with("HTTP/1.1 200"));
  }
}

}  // namespace
}  // namespace korvel::testing
