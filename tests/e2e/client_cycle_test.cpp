// The whole drop cycle through the real binaries: `korvel send` and `korvel get` as a user runs
// them, against a real `korvel server` on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/size_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

class ClientCycle : public ::testing::Test {
 protected:
  // The settings are a parameter so that SmallServerLimit can run the same helpers against a
  // server with a lower limit.
  explicit ClientCycle(ServerSettings settings = WithLimit(32 * 1024 * 1024))
      : server_(KORVEL_BINARY, std::move(settings)) {}

  ProcessResult SendFile(const std::string& name, const std::string& host) {
    return Korvel({"send", "-file", name, "-host", host}, sender_.path());
  }
  ProcessResult GetDrop(const Drop& drop, const std::string& host) {
    return Korvel({"get", "-id", drop.id, "-key", drop.key, "-host", host}, receiver_.path());
  }
  // Sends `contents` as `name` and returns the drop it announced.
  Drop SendNew(const std::string& name, const std::string& contents) {
    WriteFile(sender_ / name, contents);
    const ProcessResult sent = SendFile(name, server_.url());
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    return AnnouncedDrop(sent.out);
  }

  ServerProcess server_;
  TempDir sender_;
  TempDir receiver_;
};

TEST_F(ClientCycle, EveryFileArrivesByteForByte) {
  std::string binary;
  // Every byte value 16 times, NUL and line ends among them, so any handling as text would show.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i % 256);
  const std::string mib = PseudoRandomBytes(1024 * 1024, 12345);
  // Its record would seal to more than 10 MiB: a chunked drop.
  const std::string large = PseudoRandomBytes(6800 * 1024, 54321);
  // The set covers an empty file, a name with spaces and letters past ASCII, and both small and
  // chunked drops.
  const std::pair<std::string, std::string> files[] = {
      {"empty.txt", ""},    {"binary.bin", binary},
      {"one-mib.dat", mib}, {"my f\xc3\xafle \xc3\xbc\xe6\x97\xa5.txt", "spaces and letters"},
      {"large.bin", large},
  };
  for (const auto& [name, contents] : files) {
    SCOPED_TRACE(name);
    const Drop drop = SendNew(name, contents);
    // 36 characters of a UUID, and 44 of a key: 43 and the closing "=".
    ASSERT_EQ(drop.id.size(), 36u);
    ASSERT_EQ(drop.key.size(), 44u);
    // Exactly one drop, because the get of the previous round burned the one before it.
    ASSERT_EQ(server_.StoredDrops(), std::vector<std::string>{drop.id});

    const ProcessResult got = GetDrop(drop, server_.url());
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_TRUE(got.out.ends_with("Done.\n\n[SUCCESS] Saved as: downloaded_" + name + "\n"))
        << got.out.substr(got.out.size() > 300 ? got.out.size() - 300 : 0);
    EXPECT_TRUE(ReadFile(receiver_ / ("downloaded_" + name)) == contents);
    EXPECT_TRUE(server_.StoredDrops().empty());
  }
}

TEST_F(ClientCycle, StandardOutputOfSendAndGetIsExact) {
  WriteFile(sender_ / "hello.txt", "hello");
  const ProcessResult sent = SendFile("hello.txt", server_.url());
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  const Drop drop = AnnouncedDrop(sent.out);
  ASSERT_EQ(server_.StoredDrops(), std::vector<std::string>{drop.id});
  // Read before the get, which removes the stored file. A small drop's bar counts these sealed
  // bytes, while a chunked drop's bar counts the file's size.
  const auto sealed =
      static_cast<std::int64_t>(std::filesystem::file_size(server_.storage() / drop.id));
  const std::string full = Progress(sealed, sealed);
  // The keeping time is copied from the output itself, because it depends on when the test runs.
  // An empty one would match too, hence the separate check that follows.
  EXPECT_EQ(sent.out, "Reading hello.txt...\nEncrypting... Done.\nUploading to Dead Drop...\n" +
                          full + full + "\n[SECURE DROP CREATED]\nID:  " + drop.id + "\nKEY: " +
                          drop.key + "\n\nTo retrieve:\nkorvel get -id " + drop.id + " -key " +
                          drop.key + "\n\nLink: " + server_.url() + "/d/" + drop.id + "#" +
                          drop.key + "\nKept until: " + Field(sent.out, "Kept until: ") + "\n");
  EXPECT_FALSE(Field(sent.out, "Kept until: ").empty());
  EXPECT_EQ(sent.err, kReceiverLine);

  // A small drop is answered with a declared length, so the bar counts against it.
  const ProcessResult got = GetDrop(drop, server_.url());
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.out, "Connecting to Dead Drop...\n" + full + full +
                         "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_hello.txt\n");
  EXPECT_EQ(got.err, "");
}

TEST_F(ClientCycle, ADropIsServedOnce) {
  const Drop drop = SendNew("once.txt", "burn after reading");
  ASSERT_EQ(GetDrop(drop, server_.url()).status, 0);
  // The second get ends with the same line as an id that names no drop (see
  // DropIdsThatNameNoDrop), so the user is not told which of the two it was.
  const ProcessResult again = GetDrop(drop, server_.url());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out,
            "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n");
}

TEST_F(ClientCycle, AWrongKeyFailsAfterTheFetch) {
  Drop drop = SendNew("secret.txt", "for one reader");
  // An 'A' becomes 'B' and any other character becomes 'A', so the key always changes but keeps
  // its length. The fetch therefore goes through, decryption fails, and this small drop is gone; a
  // chunked drop survives a wrong key.
  drop.key[10] = drop.key[10] == 'A' ? 'B' : 'A';
  const ProcessResult got = GetDrop(drop, server_.url());
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.out.ends_with("Decrypting... \nError: Decryption failed. Incorrect key?\n"))
      << got.out;
  EXPECT_TRUE(server_.StoredDrops().empty());
  EXPECT_TRUE(ListDir(receiver_.path()).empty());
}

TEST_F(ClientCycle, AMalformedKeyLeavesTheDropFetchable) {
  Drop drop = SendNew("typo.txt", "still here");
  const std::string key = drop.key;
  drop.key.pop_back();  // the "=" forgotten
  const ProcessResult refused = GetDrop(drop, server_.url());
  EXPECT_EQ(refused.status, 1);
  // The whole output, with no "Connecting" line: the key's form is checked before any request,
  // which is why the drop survives.
  EXPECT_EQ(refused.out, "Error: Invalid key format.\n");
  EXPECT_EQ(server_.StoredDrops(), std::vector<std::string>{drop.id});

  drop.key = key;
  ASSERT_EQ(GetDrop(drop, server_.url()).status, 0);
  EXPECT_EQ(ReadFile(receiver_ / "downloaded_typo.txt"), "still here");
}

TEST_F(ClientCycle, DropIdsThatNameNoDrop) {
  // A real drop that supplies a well-formed key, without which get would stop at the key. It must
  // still be stored after all three cases.
  const Drop any = SendNew("x.txt", "x");
  // The first two end as a drop that is not found. "%zz" is not a valid escape, so the client
  // already fails to parse its own URL.
  const std::pair<std::string, std::string> cases[] = {
      {"a b",
       "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n"},
      {"00000000-0000-4000-8000-000000000000",
       "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n"},
      {"%zz", "Connecting to Dead Drop...\nConnection error: parse \"" + server_.url() +
                  "/download/%zz\": invalid URL escape \"%zz\"\n"},
  };
  for (const auto& [id, out] : cases) {
    const ProcessResult got = GetDrop({id, any.key}, server_.url());
    EXPECT_EQ(got.status, 1) << id;
    EXPECT_EQ(got.out, out);
  }
  EXPECT_EQ(server_.StoredDrops(), std::vector<std::string>{any.id});
}

TEST_F(ClientCycle, TrailingSlashesOnTheHostAreIgnoredBySendAndGet) {
  for (const std::string slashes : {"/", "//"}) {
    SCOPED_TRACE(slashes);
    const std::string host = server_.url() + slashes;
    WriteFile(sender_ / "slash.txt", "small");
    const ProcessResult sent = SendFile("slash.txt", host);
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    const Drop drop = AnnouncedDrop(sent.out);
    // The link is built from the host without its slashes, so a single "/" stands before "d".
    EXPECT_EQ(Field(sent.out, "Link: "), server_.url() + "/d/" + drop.id + "#" + drop.key);

    const ProcessResult got = GetDrop(drop, host);
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(ReadFile(receiver_ / "downloaded_slash.txt"), "small");
    // Without this the second round could pass on the file left by the first.
    std::filesystem::remove(receiver_ / "downloaded_slash.txt");
  }
}

TEST_F(ClientCycle, NobodyListeningIsAConnectionError) {
  WriteFile(sender_ / "f.txt", "f");
  // A port other than the one server_ listens on, so the connection is refused and no request is
  // sent.
  const std::string host = LoopbackUrl(FreePort());
  const ProcessResult sent = SendFile("f.txt", host);
  EXPECT_EQ(sent.status, 1);
  EXPECT_NE(sent.out.find("\nConnection error: Post \"" + host + "/upload\": "), std::string::npos)
      << sent.out;
  EXPECT_TRUE(sent.out.ends_with("(Connection refused)\n")) << sent.out;

  // The id can be anything, but the key must have the right form: otherwise get ends with "Invalid
  // key format" and never connects.
  const ProcessResult got = GetDrop({"some-id", std::string(43, 'A') + "="}, host);
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.out.starts_with("Connecting to Dead Drop...\nConnection error: Get \"" + host +
                                  "/download/some-id\": "))
      << got.out;
}

class SmallServerLimit : public ClientCycle {
 protected:
  SmallServerLimit() : ClientCycle(WithLimit(1000)) {}
};

TEST_F(SmallServerLimit, AnUploadOverTheLimitShowsTheStatusText) {
  // 5000 bytes of contents pass the 1000-byte limit whatever sealing adds.
  WriteFile(sender_ / "big.txt", std::string(5000, 'b'));
  const ProcessResult sent = SendFile("big.txt", server_.url());
  EXPECT_EQ(sent.status, 1);
  EXPECT_TRUE(sent.out.ends_with("\nServer Error: 413 Request Entity Too Large\n")) << sent.out;
  // No drop was stored, so no key may be shown for one.
  EXPECT_EQ(sent.out.find("KEY:"), std::string::npos);
  EXPECT_TRUE(server_.StoredDrops().empty());
  // The server says what its limit is, and the hint below the line names it.
  EXPECT_EQ(sent.err, "This server takes uploads up to 1000 bytes.\n");
}

}  // namespace
}  // namespace korvel::testing
