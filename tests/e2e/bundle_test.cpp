// Several files or a folder in one drop: a round trip through the real binaries and server, byte
// for byte with the files' modes, refusals before anything is sent, and hostile bundles from a
// stand-in server, each refused with one line and nothing left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "client/metadata.hpp"
#include "client/test_http_server.hpp"
#include "crypto/cipher.hpp"
#include "crypto/v2_sealer.hpp"
#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/size_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// lstat does not follow a link, so a link left in the tree would show its own mode. The mask keeps
// the permission, setuid, setgid and sticky bits and drops the file type.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every entry below `root` as "relative path: mode, contents", in order.
std::vector<std::string> Describe(const fs::path& root) {
  std::vector<std::string> described;
  // The iterator gives entries in no fixed order, hence the sort at the end; without it two equal
  // trees could compare unequal. The mode is printed in decimal: 0751 shows as 489.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    std::string line = name + ": " + std::to_string(ModeOf(entry.path()));
    if (entry.is_regular_file()) line += ", " + ReadFile(entry.path());
    described.push_back(line);
  }
  std::sort(described.begin(), described.end());
  return described;
}

// Sender and receiver work in separate directories, so a download cannot be mistaken for its
// source, and listing receiver_ shows everything a get left there. Each test gets its own server
// and directories.
class Bundles : public ::testing::Test {
 protected:
  Bundles() : server_(KORVEL_BINARY, WithLimit(64 * 1024 * 1024)) {}

  ProcessResult Send(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"send", "-host", server_.url()};
    for (const std::string& path : paths) {
      args.push_back("-file");
      args.push_back(path);
    }
    return Korvel(args, sender_.path());
  }
  ProcessResult Get(const Drop& drop, const std::string& host) {
    return Korvel({"get", "-id", drop.id, "-key", drop.key, "-host", host}, receiver_.path());
  }

  ServerProcess server_;
  TempDir sender_;
  TempDir receiver_;
};

TEST_F(Bundles, ANestedFolderArrivesByteForByteWithItsModes) {
  const fs::path top = sender_ / "photos";
  fs::create_directories(top / "2024" / "summer");
  fs::create_directories(top / "empty");
  WriteFile(top / "index.txt", "the list");
  // 7 bytes past a multiple of the 512-byte tar block, so the last block is padded and the padding
  // must not reach the received file.
  WriteFile(top / "2024" / "beach.raw", PseudoRandomBytes(3 * 1024 * 1024 + 7, 24));
  WriteFile(top / "2024" / "summer" / "run.sh", "#!/bin/sh\n");
  WriteFile(top / "2024" / "summer" / "none", "");
  WriteFile(top / "2024" / "\u00e9t\u00e9.txt", "a name past ASCII");
  // Modes are set after the contents are written, since a file with mode 0444 cannot be opened for
  // writing by an ordinary user.
  fs::permissions(top / "2024" / "summer" / "run.sh", fs::perms(0751));
  fs::permissions(top / "index.txt", fs::perms(0600));
  fs::permissions(top / "2024" / "summer" / "none", fs::perms(0444));

  const ProcessResult sent = Send({"photos"});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_TRUE(sent.out.starts_with("Reading photos.tar...\nEncrypting... Done.\n")) << sent.out;
  const ProcessResult got = Get(AnnouncedDrop(sent.out), server_.url());
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  // Five regular files: index.txt, beach.raw, run.sh, none and the one with the accented name.
  // Directories, the empty one included, are not counted.
  EXPECT_TRUE(got.out.ends_with(
      "Decrypting... Done.\nUnpacking... Done.\n\n[SUCCESS] Saved as: downloaded_photos/ (5 "
      "files)\n"))
      << got.out;
  EXPECT_EQ(ListDir(receiver_.path()), std::vector<std::string>{"downloaded_photos"});
  // Directories take the receiver's usual mode: compared as made here, under the same umask.
  EXPECT_EQ(Describe(receiver_ / "downloaded_photos"), Describe(top));
}

TEST_F(Bundles, SeveralFilesGoUnderTheirNamesAndReplaceAnEarlierDownload) {
  fs::create_directories(sender_ / "docs" / "inner");
  WriteFile(sender_ / "a.txt", "first");
  WriteFile(sender_ / "docs" / "inner" / "b.txt", "second");
  // An earlier download is already in place. The listings below show that it is replaced whole,
  // not merged with the new files, and that no copy of it stays beside them.
  fs::create_directories(receiver_ / "downloaded_files" / "stale");
  WriteFile(receiver_ / "downloaded_files" / "stale" / "old.txt", "old");

  const ProcessResult sent = Send({"a.txt", "docs"});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_TRUE(sent.out.starts_with("Reading files.tar...\n")) << sent.out;
  const ProcessResult got = Get(AnnouncedDrop(sent.out), server_.url());
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(got.out.ends_with("[SUCCESS] Saved as: downloaded_files/ (2 files)\n")) << got.out;
  EXPECT_EQ(ListDir(receiver_ / "downloaded_files"), (std::vector<std::string>{"a.txt", "docs"}));
  EXPECT_EQ(ReadFile(receiver_ / "downloaded_files" / "docs" / "inner" / "b.txt"), "second");
  EXPECT_EQ(ListDir(receiver_.path()), std::vector<std::string>{"downloaded_files"});
}

TEST_F(Bundles, ALinkInTheFolderIsRefusedBeforeAnythingIsSent) {
  fs::create_directories(sender_ / "docs");
  WriteFile(sender_ / "docs" / "a.txt", "a");
  fs::create_symlink("/etc/passwd", sender_ / "docs" / "passwd");
  const ProcessResult sent = Send({"docs"});
  EXPECT_EQ(sent.status, 1);
  // The whole output is compared: there is no "Reading" line before the error, so the link is
  // found before the bundle is announced.
  EXPECT_EQ(sent.out, "Error: Not a regular file or directory: docs/passwd\n");
  EXPECT_TRUE(server_.StoredDrops().empty());
}

// ---- Hostile bundles -------------------------------------------------------------------------

// One ustar entry written out by hand, so that a test can make any entry a tar writer would
// refuse to.
std::string TarEntry(const std::string& name, char type, const std::string& data = "",
                     const std::string& link = "") {
  std::string header(512, '\0');
  // Overwrites in place, so the header stays 512 bytes as long as the text ends within it. Bytes
  // not written stay zero and end the shorter fields.
  const auto put = [&header](std::size_t at, const std::string& text) {
    header.replace(at, text.size(), text);
  };
  // Numbers are octal digits padded with zeros: octal(0644, 7) gives "0000644", and the eighth
  // byte of the field stays NUL.
  const auto octal = [](std::uint64_t value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", width, static_cast<unsigned long long>(value));
    return std::string(text);
  };
  put(0, name.substr(0, 100));
  put(100, octal(0644, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  put(124, octal(data.size(), 11));
  put(136, octal(0, 11));
  header[156] = type;
  put(157, link);
  // The length is given because the text holds a NUL, where a plain conversion would stop. The
  // literal is in two pieces so that "\0" and "00" are not read as one octal escape.
  put(257, std::string("ustar\0"
                       "00",
                       8));
  // The checksum counts its own field as eight spaces, so they go in before the sum and are
  // overwritten after it. The bytes are added as unsigned, since a plain char may be negative.
  put(148, "        ");
  unsigned sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  put(148, octal(sum, 6) + std::string("\0 ", 2));
  std::string padded = data;
  // Rounds up to whole 512-byte blocks: 1 byte gives (1 + 511) / 512 * 512 = 512, and no data
  // gives 0.
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return header + padded;
}

std::string Tar(const std::vector<std::string>& entries) {
  std::string tar;
  for (const std::string& entry : entries) tar += entry;
  // Two zero blocks end the archive.
  return tar + std::string(1024, '\0');
}

TEST_F(Bundles, HostileBundlesAreRefusedWithOneLineAndNothingLeft) {
  std::vector<std::string> empties;
  for (int i = 0; i < 10000; ++i) empties.push_back(TarEntry("", '0', "x"));
  struct Case {
    std::string name;
    std::string tar;
    // The file count stated in the metadata, set independently of the tar so that it can be too
    // high (3 for two files) or too low (1 for two).
    std::uint64_t files;
    std::string line;
  };
  const Case cases[] = {
      {"climbing out", Tar({TarEntry("../evil", '0', "x")}), 1,
       R"(Refused entry in the bundle: "../evil" (a path through . or ..))"},
      {"climbing out further in", Tar({TarEntry("a/../../evil", '0', "x")}), 1,
       R"(Refused entry in the bundle: "a/../../evil" (a path through . or ..))"},
      {"an absolute path", Tar({TarEntry("/tmp/evil", '0', "x")}), 1,
       R"(Refused entry in the bundle: "/tmp/evil" (an absolute path))"},
      {"a link, then a file through it",
       Tar({TarEntry("out", '2', "", "/tmp"), TarEntry("out/evil", '0', "x")}), 1,
       R"(Refused entry in the bundle: "out" (a symbolic link))"},
      {"a hard link", Tar({TarEntry("a", '0', "x"), TarEntry("b", '1', "", "a")}), 2,
       R"(Refused entry in the bundle: "b" (a hard link))"},
      {"a device", Tar({TarEntry("null", '3')}), 0,
       R"(Refused entry in the bundle: "null" (a device))"},
      {"a FIFO", Tar({TarEntry("pipe", '6')}), 0,
       R"(Refused entry in the bundle: "pipe" (a FIFO))"},
      {"ten thousand empty names", Tar(empties), 10000,
       R"(Refused entry in the bundle: "" (an empty name))"},
      {"a control character", Tar({TarEntry("red\x1b[31m.txt", '0', "x")}), 1,
       R"(Refused entry in the bundle: "red\x1b[31m.txt" (a control character in the name))"},
      {"fewer files than stated", Tar({TarEntry("a", '0', "x"), TarEntry("b", '0', "y")}), 3,
       "The bundle holds 2 files, not the 3 it states."},
      {"more files than stated", Tar({TarEntry("a", '0', "x"), TarEntry("b", '0', "y")}), 1,
       R"(Refused entry in the bundle: "b" (more files than the bundle states))"},
      {"a file given twice", Tar({TarEntry("a", '0', "x"), TarEntry("a", '0', "y")}), 2,
       R"(Refused entry in the bundle: "a" (given twice))"},
  };
  // Every bundle is properly sealed with this key, so decryption succeeds and the refusal has to
  // come from unpacking.
  const auto key = crypto::GenerateKey();
  ASSERT_TRUE(key);
  const Drop drop{"0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1", crypto::EncodeKeyText(*key)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string metadata = client::MarshalMetadata({"evil.tar", c.tar.size(), c.files});
    const auto sealed = crypto::SealV2(*key, base::AsBytes(metadata), base::AsBytes(c.tar));
    ASSERT_TRUE(sealed);
    const std::string body(sealed->begin(), sealed->end());
    // The handler answers any request with the bundle. It holds a reference to body, which is
    // declared first and so outlives the server.
    client::testing::TestHttpServer standIn([&body](const client::testing::ReceivedRequest&) {
      return client::testing::Answer("HTTP/1.1 200 OK", body);
    });
    const ProcessResult got = Get(drop, standIn.url());
    EXPECT_EQ(got.status, 1);
    // Names are expected quoted, with a control character written out as the four characters \x1b,
    // so that a bundle cannot send escape sequences to the terminal.
    EXPECT_TRUE(got.out.ends_with("Decrypting... Done.\nUnpacking... \nError: " + c.line + "\n"))
        << got.out.substr(got.out.size() > 300 ? got.out.size() - 300 : 0);
    EXPECT_TRUE(ListDir(receiver_.path()).empty());
  }
}

}  // namespace
}  // namespace korvel::testing
