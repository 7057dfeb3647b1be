// Many clients at once against the real server: uploads in flight together each get a drop of
// their own, and every download gets back exactly the bytes of the drop it named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// 36 characters: a random (version 4, RFC 4122 variant) UUID in lower-case hexadecimal.
bool IsVersion4Uuid(const std::string& id) {
  if (id.size() != 36 || id[14] != '4' ||
      std::string_view("89ab").find(id[19]) == std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (dash ? id[i] != '-' : !hex) return false;
  }
  return true;
}

TEST(Concurrency, TwoHundredUploadsInFlightGetTwoHundredDrops) {
  constexpr std::size_t kClients = 200;
  ServerProcess server(KORVEL_BINARY);
  // Sizes on both sides of the 2,048 bytes up to which answers declare their length.
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kClients; ++i) {
    bodies.push_back(PseudoRandomBytes(i * 37 % 5000, static_cast<std::uint32_t>(i)));
  }

  // Each request goes out but for its last byte, so that all of them are under way at once;
  // then the last bytes follow together.
  std::vector<std::unique_ptr<RawConnection>> clients;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.port()));
    requests.push_back(UploadRequest(bodies[i]));
    ASSERT_TRUE(clients[i]->Send(std::string_view(requests[i]).substr(0, requests[i].size() - 1)));
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->Send(std::string_view(requests[i]).substr(requests[i].size() - 1)));
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kClients; ++i) {
    const auto stored = ParseResponse(clients[i]->ReadResponse(20s));
    ASSERT_TRUE(stored.has_value()) << "upload " << i;
    ASSERT_EQ(stored->status, 200) << "upload " << i;
    ids.push_back(stored->body);
  }

  for (const std::string& id : ids) EXPECT_TRUE(IsVersion4Uuid(id)) << id;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), kClients) << "a drop ID twice";
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(server.StoredDrops(), sorted);
  for (std::size_t i = 0; i < kClients; ++i) {
    EXPECT_TRUE(ReadFile(server.storage() / ids[i]) == bodies[i])
        << "drop " << i << " stored wrong";
  }

  // All downloads at once on the same connections, each fetching a drop it did not upload.
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->Send(DownloadRequest(ids[(i + 1) % kClients])));
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    const auto served = ParseResponse(clients[i]->ReadResponse(20s));
    ASSERT_TRUE(served.has_value()) << "download " << i;
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(served->body == bodies[(i + 1) % kClients])
        << "download " << i << " got other bytes";
  }
  EXPECT_TRUE(server.StoredDrops().empty());
  const std::string log = server.process().Stderr();
  EXPECT_EQ(Count(log, " Stored new item: "), kClients);
  EXPECT_EQ(Count(log, " Item retrieved and burned: "), kClients);
}

TEST(Concurrency, SendersAndReceiversAtOnceEachGetTheirOwnFile) {
  constexpr std::size_t kUsers = 12;
  ServerProcess server(KORVEL_BINARY);
  TempDir sender;
  TempDir receiver;
  std::vector<std::string> contents;
  std::vector<std::unique_ptr<ChildProcess>> running;
  for (std::size_t i = 0; i < kUsers; ++i) {
    contents.push_back(PseudoRandomBytes(1000 + i * 20000, static_cast<std::uint32_t>(i + 100)));
    const std::string name = "file-" + std::to_string(i) + ".bin";
    WriteFile(sender / name, contents.back());
    running.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{KORVEL_BINARY, "send", "-file", name, "-host", server.url()},
        NoProxyIn(sender.path())));
  }
  std::vector<Drop> drops;
  for (auto& send : running) {
    ASSERT_EQ(send->Wait(60s), 0) << send->Stdout();
    drops.push_back(AnnouncedDrop(send->Stdout()));
  }
  EXPECT_EQ(server.StoredDrops().size(), kUsers);

  running.clear();
  for (const Drop& drop : drops) {
    running.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{KORVEL_BINARY, "get", "-id", drop.id, "-key", drop.key, "-host",
                                 server.url()},
        NoProxyIn(receiver.path())));
  }
  for (std::size_t i = 0; i < kUsers; ++i) {
    ASSERT_EQ(running[i]->Wait(60s), 0) << running[i]->Stdout();
    EXPECT_TRUE(ReadFile(receiver / ("downloaded_file-" + std::to_string(i) + ".bin")) ==
                contents[i])
        << "file " << i;
  }
  EXPECT_TRUE(server.StoredDrops().empty());
}

}  // namespace
}  // namespace korvel::testing
