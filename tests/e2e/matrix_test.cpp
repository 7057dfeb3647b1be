// Whole drops through the real binaries at the sizes and names where they could break: both
// sides of the 2,048-byte line between answers of declared length and streamed answers, the
// server's upload limit to the byte, and file names in either path syntax or full of characters
// that the record, the metadata of a chunked drop or the terminal would have to escape.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/text_escape.hpp"
#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/size_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// The length of the sealed text that `send` uploads for a file of `size` bytes whose name needs
// no escaping in the record: {"filename":"NAME","data":"BASE64"} sealed with 28 more bytes,
// then in base64.
std::int64_t SealedLength(const std::string& name, std::int64_t size) {
  const std::int64_t record = 25 + static_cast<std::int64_t>(name.size()) + (size + 2) / 3 * 4;
  return (record + 28 + 2) / 3 * 4;
}

constexpr const char* kLimitName = "limit.bin";
constexpr std::int64_t kLimitFile = 1'200'000;

class Matrix : public ::testing::Test {
 protected:
  Matrix() : server_(KORVEL_BINARY, WithLimit(SealedLength(kLimitName, kLimitFile))) {}

  ProcessResult Send(const std::string& path) {
    return Korvel({"send", "-file", path, "-host", server_.url()}, sender_.path());
  }
  ProcessResult Get(const Drop& drop) {
    return Korvel({"get", "-id", drop.id, "-key", drop.key, "-host", server_.url()},
                  receiver_.path());
  }

  ServerProcess server_;
  TempDir sender_;
  TempDir receiver_;
};

TEST_F(Matrix, SizesAroundTheFramingLineAndTheUploadLimit) {
  // The largest file whose sealed text still fits in a declared-length answer, and the next.
  const std::string edge = "framing.bin";
  std::int64_t fits = 0;
  while (SealedLength(edge, fits + 1) <= 2048) ++fits;
  ASSERT_EQ(SealedLength(edge, fits), 2048) << "pick a name length that meets the line exactly";

  struct Case {
    std::string name;
    std::int64_t size;
    bool stored;
  };
  const Case cases[] = {
      {"one.bin", 1, true},
      {edge, fits, true},
      {edge, fits + 1, true},
      {kLimitName, kLimitFile, true},       // exactly the server's limit
      {kLimitName, kLimitFile + 1, false},  // the next size up is over it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", " + std::to_string(c.size) + " bytes");
    const std::string contents =
        PseudoRandomBytes(static_cast<std::size_t>(c.size), static_cast<std::uint32_t>(c.size));
    WriteFile(sender_ / c.name, contents);
    const ProcessResult sent = Send(c.name);
    if (!c.stored) {
      EXPECT_EQ(sent.status, 1);
      EXPECT_TRUE(sent.out.ends_with("\nServer Error: 413 Request Entity Too Large\n")) << sent.out;
      EXPECT_TRUE(server_.StoredDrops().empty());
      continue;
    }
    ASSERT_EQ(sent.status, 0) << sent.out;
    const Drop drop = AnnouncedDrop(sent.out);
    ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(server_.storage() / drop.id)),
              SealedLength(c.name, c.size));

    const ProcessResult got = Get(drop);
    ASSERT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(ReadFile(receiver_ / ("downloaded_" + c.name)) == contents);
    EXPECT_TRUE(server_.StoredDrops().empty());
    // A declared length lets the bar reach its end; a streamed answer is counted against
    // 10 MiB, so "Decrypting... " follows the unfinished bar on its line.
    const bool declared = SealedLength(c.name, c.size) <= 2048;
    EXPECT_NE(got.out.find(declared ? "100.00%\x1b[0m\nDecrypting... Done.\n"
                                    : "%\x1b[0mDecrypting... Done.\n"),
              std::string::npos)
        << got.out;
  }
}

TEST_F(Matrix, NamesInEitherPathSyntaxAndNamesThatNeedEscaping) {
  fs::create_directories(sender_ / "sub" / "dir");
  struct Case {
    std::string given;    // the -file argument
    std::string created;  // the file, relative to the sender's directory
    std::string saved;    // the receiver's file
  };
  const Case cases[] = {
      {"sub/dir/name.txt", "sub/dir/name.txt", "downloaded_name.txt"},
      {(sender_ / "abs.txt").string(), "abs.txt", "downloaded_abs.txt"},
      {"sub/dir/../../up.txt", "up.txt", "downloaded_up.txt"},
      // A backslash is a plain character of a name here, and a separator to every receiver.
      {"back\\slash.txt", "back\\slash.txt", "downloaded_slash.txt"},
      {"C:\\Users\\me\\report.txt", "C:\\Users\\me\\report.txt", "downloaded_report.txt"},
      {"quote\" <tag> & 'apos'.txt", "quote\" <tag> & 'apos'.txt",
       "downloaded_quote\" <tag> & 'apos'.txt"},
      {"bell\a tab\t esc\x1b[31m.txt", "bell\a tab\t esc\x1b[31m.txt",
       "downloaded_bell\a tab\t esc\x1b[31m.txt"},
      {"\xe2\x80\xa8line-sep and bad \xff byte.txt", "\xe2\x80\xa8line-sep and bad \xff byte.txt",
       "downloaded_\xe2\x80\xa8line-sep and bad \xef\xbf\xbd byte.txt"},
  };
  // Each name goes as a small file (sealed text) and as one over 10 MiB (a chunked drop, the name
  // in its metadata), through a server that takes the larger one.
  const ServerProcess large(KORVEL_BINARY, WithLimit(16 * 1024 * 1024));
  for (const bool chunked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.given + (chunked ? ", chunked" : ""));
      std::string contents = "sent as " + c.given;
      if (chunked) {
        contents += PseudoRandomBytes(10485761 - contents.size(), 3);
      }
      WriteFile(sender_ / c.created, contents);
      const std::string host = chunked ? large.url() : server_.url();
      const ProcessResult sent = Korvel({"send", "-file", c.given, "-host", host}, sender_.path());
      ASSERT_EQ(sent.status, 0) << sent.out.substr(0, 300);

      const Drop drop = AnnouncedDrop(sent.out);
      const ProcessResult got =
          Korvel({"get", "-id", drop.id, "-key", drop.key, "-host", host}, receiver_.path());
      ASSERT_EQ(got.status, 0) << got.out.substr(0, 300);
      EXPECT_TRUE(
          got.out.ends_with("\n[SUCCESS] Saved as: " + client::EscapeControls(c.saved) + "\n"))
          << got.out.substr(got.out.size() > 300 ? got.out.size() - 300 : 0);
      EXPECT_EQ(ListDir(receiver_.path()), std::vector<std::string>{c.saved});
      EXPECT_TRUE(ReadFile(receiver_ / c.saved) == contents);
      fs::remove(receiver_ / c.saved);
    }
  }
  EXPECT_TRUE(server_.StoredDrops().empty());
  EXPECT_TRUE(large.StoredDrops().empty());
}

}  // namespace
}  // namespace korvel::testing
