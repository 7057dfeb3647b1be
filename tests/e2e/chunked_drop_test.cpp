// Files over 10 MiB go as chunked drops: a whole round trip through the real binaries, and drops
// that the server hands out cut or changed, or a disk that fills while the file is saved, each
// ending in one line and leaving no file behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/size_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kChunk = 65536;
// Each sealed chunk carries a 16-byte tag: 65536 + 16 = 65552 bytes on the server for a full one.
constexpr std::int64_t kSealedChunk = kChunk + 16;
// One byte past 10 MiB, which is 160 full chunks and a last chunk of a single byte.
constexpr std::int64_t kOverTenMiB = 10485761;

class ChunkedDrops : public ::testing::Test {
 protected:
  ChunkedDrops() : server_(KORVEL_BINARY, WithLimit(64 * 1024 * 1024)) {}

  ProcessResult Send(const std::string& name) {
    return Korvel({"send", "-file", name, "-host", server_.url()}, sender_.path());
  }
  ProcessResult Get(const Drop& drop) {
    return Korvel({"get", "-id", drop.id, "-key", drop.key, "-host", server_.url()},
                  receiver_.path());
  }
  Drop SendNew(const std::string& name, const std::string& contents) {
    WriteFile(sender_ / name, contents);
    const ProcessResult sent = Send(name);
    // EXPECT rather than ASSERT, because a fatal assertion only works in a function returning
    // void. The output is cut to 300 characters since the progress bar makes it long.
    EXPECT_EQ(sent.status, 0) << sent.out.substr(0, 300) << sent.err;
    return AnnouncedDrop(sent.out);
  }

  ServerProcess server_;
  TempDir sender_;
  TempDir receiver_;
};

TEST_F(ChunkedDrops, AThirtyMiBFileArrivesWholeCountedAgainstItsSize) {
  // 12345 bytes past a multiple of 64 KiB, so the last chunk is short: 480 full ones and one more.
  const std::string contents = PseudoRandomBytes(30 * 1024 * 1024 + 12345, 30);
  const auto size = static_cast<std::int64_t>(contents.size());
  WriteFile(sender_ / "big.bin", contents);
  const ProcessResult sent = Send("big.bin");
  ASSERT_EQ(sent.status, 0) << sent.out.substr(0, 300) << sent.err;
  const Drop drop = AnnouncedDrop(sent.out);
  // The bar counts the file's own bytes, not the sealed ones as it does for a small drop.
  const std::string full = Progress(size, size);
  EXPECT_TRUE(sent.out.starts_with(
      "Reading big.bin...\nEncrypting... Done.\nUploading to Dead Drop...\n\r\x1b[36mProgress: ["))
      << sent.out.substr(0, 300);
  EXPECT_TRUE(sent.out.ends_with(full + full + "\n[SECURE DROP CREATED]\nID:  " + drop.id +
                                 "\nKEY: " + drop.key + "\n\nTo retrieve:\nkorvel get -id " +
                                 drop.id + " -key " + drop.key + "\n\nLink: " + server_.url() +
                                 "/d/" + drop.id + "#" + drop.key +
                                 "\nKept until: " + Field(sent.out, "Kept until: ") + "\n"));
  EXPECT_FALSE(Field(sent.out, "Kept until: ").empty());
  EXPECT_EQ(sent.err, kReceiverLine);

  // Raw bytes, not text: the file's size, the metadata and a tag per chunk.
  const std::string stored = ReadFile(server_.storage() / drop.id);
  const std::string metadata = R"({"filename":"big.bin","size":)" + std::to_string(size) + "}";
  const std::int64_t chunks = (size + kChunk - 1) / kChunk;
  // 481 chunks add 16 * 481 = 7696 bytes of tags; another 16 bytes follow the metadata.
  EXPECT_EQ(static_cast<std::int64_t>(stored.size()),
            76 + static_cast<std::int64_t>(metadata.size()) + 16 + size + 16 * chunks);
  // A plain char may be signed, and 0x8B would then compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(stored.front()), 0x8B);

  const ProcessResult got = Get(drop);
  ASSERT_EQ(got.status, 0) << got.out.substr(0, 300) << got.err;
  EXPECT_TRUE(got.out.starts_with("Connecting to Dead Drop...\n\r\x1b[36mProgress: ["))
      << got.out.substr(0, 300);
  EXPECT_TRUE(got.out.ends_with(full + full +
                                "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_big.bin\n"));
  EXPECT_EQ(got.err, "");
  // Compared inside EXPECT_TRUE so that a failure does not print 30 MiB of bytes.
  EXPECT_TRUE(ReadFile(receiver_ / "downloaded_big.bin") == contents);
  EXPECT_EQ(ListDir(receiver_.path()), std::vector<std::string>{"downloaded_big.bin"});
  EXPECT_TRUE(server_.StoredDrops().empty());
}

TEST_F(ChunkedDrops, ADropCutOrChangedOnTheServerLeavesNothing) {
  const std::string contents = PseudoRandomBytes(kOverTenMiB, 11);
  const std::string metadata = R"({"filename":"f.bin","size":)" + std::to_string(kOverTenMiB) + "}";
  // Offset of the first sealed chunk; chunk n, counted from 0, starts at prefix + n *
  // kSealedChunk, and the cases below cut or write relative to that.
  const std::int64_t prefix = 76 + static_cast<std::int64_t>(metadata.size()) + 16;
  const std::int64_t chunks = (kOverTenMiB + kChunk - 1) / kChunk;
  const std::int64_t total = prefix + kOverTenMiB + 16 * chunks;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> tamper;
  };
  const auto cutAt = [](std::int64_t length) {
    // The length is captured by value because the lambda is called after cutAt has returned.
    return [length](const fs::path& drop) {
      fs::resize_file(drop, static_cast<std::uintmax_t>(length));
    };
  };
  // Cutting off the last chunk removes only 17 bytes, 1 of data and its tag, and everything before
  // them is still whole. The receiver has to notice the missing end as well as changed bytes.
  const Case cases[] = {
      {"cut at a chunk boundary", cutAt(prefix + 7 * kSealedChunk)},
      {"cut inside a chunk", cutAt(prefix + 7 * kSealedChunk + 1000)},
      {"cut after the metadata", cutAt(prefix)},
      {"the last chunk missing", cutAt(prefix + (chunks - 1) * kSealedChunk)},
      {"a byte changed",
       [&](const fs::path& drop) {
         // Opened for reading and writing, because out alone would truncate the file.
         std::fstream file(drop, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(prefix + 5 * kSealedChunk + 99);
         file.put('\x5a');
       }},
      {"a byte appended",
       [](const fs::path& drop) { std::ofstream(drop, std::ios::app | std::ios::binary) << 'x'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Drop drop = SendNew("f.bin", contents);
    // Checked before tampering: if the layout differed, the offsets would hit other places than
    // the case names say.
    ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(server_.storage() / drop.id)), total);
    c.tamper(server_.storage() / drop.id);
    const ProcessResult got = Get(drop);
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.out.ends_with("Decrypting... \nError: The drop is damaged or incomplete.\n"))
        << got.out.substr(got.out.size() > 200 ? got.out.size() - 200 : 0);
    EXPECT_TRUE(ListDir(receiver_.path()).empty());
  }
}

// A mistyped key does not burn a chunked drop: the server keeps it for the right claim token.
TEST_F(ChunkedDrops, AWrongKeyLeavesTheDropForTheRightOne) {
  const std::string contents = PseudoRandomBytes(kOverTenMiB, 17);
  Drop drop = SendNew("keep.bin", contents);
  const std::string key = drop.key;
  // Same 44-character form as a real key, so it passes the client's format check and the refusal
  // comes after the request.
  drop.key = std::string(43, 'A') + "=";
  const ProcessResult refused = Get(drop);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out,
            "Connecting to Dead Drop...\nError: Wrong key for this drop; it is still there.\n");
  EXPECT_EQ(server_.StoredDrops(), std::vector<std::string>{drop.id});
  EXPECT_TRUE(ListDir(receiver_.path()).empty());

  drop.key = key;
  const ProcessResult got = Get(drop);
  ASSERT_EQ(got.status, 0) << got.out.substr(0, 300);
  EXPECT_TRUE(ReadFile(receiver_ / "downloaded_keep.bin") == contents);
  EXPECT_TRUE(server_.StoredDrops().empty());
}

// A receiver whose disk fills (here: a file-size limit) is told so, and keeps no part of it.
TEST_F(ChunkedDrops, AFullDiskWhileSavingLeavesNothing) {
  // 3000000 bytes stay well below the chunked size, so a small drop and a chunked one are both
  // covered; each is larger than the limit set below.
  for (const std::int64_t size : {std::int64_t{3000000}, kOverTenMiB}) {
    SCOPED_TRACE(size);
    const Drop drop = SendNew("f.bin", PseudoRandomBytes(static_cast<std::size_t>(size), 5));
    ProcessOptions options = NoProxyIn(receiver_.path());
    // bash counts the limit in units of 1024 bytes, so files stop at 1 MiB. KORVEL_BINARY becomes
    // $0 and the rest "$@"; exec replaces the shell, so the status read is the client's own.
    const ProcessResult got =
        RunProcess({"/bin/bash", "-c", "ulimit -f 1024 && exec \"$0\" \"$@\"", KORVEL_BINARY, "get",
                    "-id", drop.id, "-key", drop.key, "-host", server_.url()},
                   options);
    EXPECT_EQ(got.status, 1) << got.err;
    // A write past the limit raises SIGXFSZ, which by default kills the process. Status 1 and this
    // line show that the client handled the failed write itself.
    EXPECT_TRUE(got.out.ends_with("\nError writing file: downloaded_f.bin: File too large\n"))
        << got.out.substr(got.out.size() > 200 ? got.out.size() - 200 : 0);
    EXPECT_TRUE(ListDir(receiver_.path()).empty());
  }
}

}  // namespace
}  // namespace korvel::testing
