// Bundles on the sending side: what the walk takes and refuses, the tar it makes (a pax archive
// of exactly the size the metadata announces), and files that change between the two passes.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client/bundle_writer.hpp"
#include "client/drop_reader.hpp"
#include "client/fake_transport.hpp"
#include "client/send.hpp"
#include "client/utf8_locale.hpp"
#include "crypto/cipher.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::client {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

// Nested directories, an empty one, an empty file and an executable one.
fs::path MakeTree(const fs::path& root) {
  // Below `photos` lie four files and three directories, and the tests rely on both counts.
  const fs::path top = root / "photos";
  fs::create_directories(top / "sub" / "deeper");
  fs::create_directories(top / "void");
  WriteFile(top / "a.txt", "alpha");
  // The only name outside ASCII, and so the only entry expected to come with a pax header.
  WriteFile(top / "\u00e9t\u00e9.txt", "summer");
  // Not a multiple of tar's 512-byte blocks, so the contents need padding after them. The test
  // with a changing file rewrites this one.
  WriteFile(top / "sub" / "run.sh", std::string(100000, 'r'));
  fs::permissions(top / "sub" / "run.sh", fs::perms(0750));
  WriteFile(top / "sub" / "deeper" / "empty", "");
  return top;
}

// Drains the source in pieces of at most `piece` bytes. Each successful Read is taken to fill its
// whole buffer, so the buffer is never larger than what remains.
std::string ReadAll(PlainSource& source, std::size_t piece) {
  std::string tar;
  while (source.Remaining() > 0) {
    std::string buffer(std::min<std::uint64_t>(piece, source.Remaining()), '\0');
    auto read = source.Read({reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()});
    EXPECT_TRUE(read) << read.error().message;
    // EXPECT_TRUE does not stop the function. Without this return, a source that keeps failing
    // could hold the loop here.
    if (!read) return tar;
    tar += buffer;
  }
  return tar;
}

// Each entry as "name, mode in octal, size, whether a pax header came with it, owner".
std::vector<std::string> ListTar(const std::string& tar) {
  // libarchive converts names through the current locale, so this object is created before the
  // archive and lives until the list is complete.
  const Utf8Locale utf8;
  std::vector<std::string> entries;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_set_options(a, "hdrcharset=UTF-8");
  EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    // May be null or empty when the archive names no owner; both are listed as `nobody named`.
    const char* owner = archive_entry_uname(entry);
    char mode[16];
    // The mode includes the file type, so a regular file with permissions 0750 prints as 100750.
    std::snprintf(mode, sizeof mode, "%o", archive_entry_mode(entry));
    // libarchive sets the format anew with each header it reads, so one archive can list `ustar`
    // for one entry and `pax` for another.
    entries.push_back(std::string(archive_entry_pathname_utf8(entry)) + ", " + mode + ", " +
                      std::to_string(archive_entry_size(entry)) + ", " +
                      (archive_format(a) == ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE ? "pax" : "ustar") +
                      ", " + (owner != nullptr && *owner != '\0' ? owner : "nobody named"));
  }
  // Frees the entry as well, which belongs to the archive. The list holds copies of its strings,
  // so it stays valid.
  archive_read_free(a);
  return entries;
}

TEST(Bundle, AFolderIsAPaxTarOfItsContentsOfExactlyThePlannedSize) {
  const TempDir dir;
  const fs::path top = MakeTree(dir.path());
  auto plan = PlanBundle({top.string()});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->name, "photos.tar");
  EXPECT_EQ(plan->files, 4u);
  // Copied now because the plan is moved into OpenBundleTar on the next line.
  const std::uint64_t size = plan->tarSize;
  auto tar = OpenBundleTar(std::move(*plan));
  const std::string bytes = ReadAll(*tar, 1000);  // pieces that never line up with the blocks
  EXPECT_EQ(bytes.size(), size);
  EXPECT_TRUE(tar->CheckEnd());
  // Modes as the files have them (less the umask the tree was made under); nobody's name; a pax
  // header only where the name needs one.
  const auto entry = [&](const std::string& name, std::uint64_t length, const char* kind) {
    const auto perms = fs::status(top / name).permissions();
    // Directories and empty files both have length 0, so the disk is asked which it is.
    // `sub/deeper/empty` has to stay a regular file.
    const mode_t type = length == 0 && fs::is_directory(top / name) ? S_IFDIR : S_IFREG;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", type | static_cast<mode_t>(perms));
    // The tar marks a directory with a slash at the end of its name, as in `sub/`.
    const std::string shown = type == S_IFDIR ? name + "/" : name;
    return shown + ", " + mode + ", " + std::to_string(length) + ", " + kind + ", nobody named";
  };
  // A directory comes before its contents, and names follow byte order: `été.txt` starts with 0xC3
  // and so comes after `void`. `photos` itself has no entry.
  const std::vector<std::string> expected = {
      entry("a.txt", 5, "ustar"),           entry("sub", 0, "ustar"),
      entry("sub/deeper", 0, "ustar"),      entry("sub/deeper/empty", 0, "ustar"),
      entry("sub/run.sh", 100000, "ustar"), entry("void", 0, "ustar"),
      entry("\u00e9t\u00e9.txt", 6, "pax"),
  };
  EXPECT_EQ(ListTar(bytes), expected);
}

TEST(Bundle, SeveralPathsGoUnderTheirBaseNames) {
  const TempDir dir;
  const fs::path top = MakeTree(dir.path());
  // A file and a folder from different levels of the tree. Only the last element of each path is
  // kept, so `photos/sub/deeper` goes in as `deeper`.
  auto plan = PlanBundle({(top / "a.txt").string(), (top / "sub" / "deeper").string()});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->name, "files.tar");
  // Directories are entries but do not count as files, so three entries hold two files.
  EXPECT_EQ(plan->files, 2u);
  std::vector<std::string> names;
  for (const BundleEntry& entry : plan->entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "deeper", "deeper/empty"}));
}

TEST(Bundle, WhatCannotGoIsRefusedByPath) {
  const TempDir dir;
  const fs::path top = MakeTree(dir.path());
  // Each thing to be refused gets a directory of its own here, so that a case can fail for one
  // reason only.
  const fs::path odd = dir / "odd";
  fs::create_directories(odd / "links");
  // The target exists and is a regular file, so the refusal is about the link itself and not about
  // where it leads.
  fs::create_symlink(top / "a.txt", odd / "links" / "to-a");
  fs::create_directories(odd / "pipes");
  ASSERT_EQ(::mkfifo((odd / "pipes" / "fifo").c_str(), 0600), 0);
  fs::create_directories(odd / "names");
  // The expected message shows this control byte as the four characters `\x1b`, not as the raw
  // byte.
  WriteFile(odd / "names" / "bell\x1b.txt", "x");
  fs::create_directories(odd / "other");
  // Shares only its base name with `photos/a.txt`. That is enough for a clash, since paths given
  // side by side go under their base names.
  WriteFile(odd / "other" / "a.txt", "x");
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  };
  const Case cases[] = {
      {{(odd / "links").string()},
       "Not a regular file or directory: " + (odd / "links" / "to-a").string()},
      {{(odd / "pipes").string()},
       "Not a regular file or directory: " + (odd / "pipes" / "fifo").string()},
      {{(odd / "names").string()},
       "Name refused in a bundle: " + (odd / "names").string() +
           "/bell\\x1b.txt (a control character in the name)"},
      {{(top / "a.txt").string(), (odd / "other" / "a.txt").string()},
       "Two files with the same name: " + (top / "a.txt").string() + " and " +
           (odd / "other" / "a.txt").string()},
      {{(top / "a.txt").string(), (dir / "missing").string()},
       "File not found: " + (dir / "missing").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Planning alone has to find these problems; no tar is opened here.
    const auto plan = PlanBundle(c.paths);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.message);
  }
}

// The metadata announced the tar's size before its contents: a file that grows or shrinks after
// the walk must fail the upload, naming the file.
TEST(Bundle, AFileThatChangesAfterTheWalkFailsTheTar) {
  for (const bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    const TempDir dir;
    const fs::path top = MakeTree(dir.path());
    auto plan = PlanBundle({top.string()});
    ASSERT_TRUE(plan) << plan.error();
    const fs::path moving = top / "sub" / "run.sh";
    // One byte more or less than the 100000 the plan has recorded, written before the tar is
    // opened. The tar still has to keep to the planned size.
    WriteFile(moving, std::string(grow ? 100001 : 99999, 'r'));
    auto tar = OpenBundleTar(std::move(*plan));
    // Room for the whole tar, so this one Read goes through every file and has to meet the changed
    // one.
    std::string buffer(tar->Remaining(), '\0');
    auto read = tar->Read({reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, UploadFailure::Kind::kRead);
    // The path names the file on disk, not the entry's name in the bundle.
    EXPECT_EQ(read.error().path, moving.string());
    EXPECT_EQ(read.error().message, "the file changed while it was read");
  }
}

TEST(Bundle, SendUploadsABundleThatTheReaderKnowsForOne) {
  const TempDir dir;
  const fs::path top = MakeTree(dir.path());
  testing::FakeTransport fake;
  fake.answer = testing::Answered(200, "200 OK", "0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1");
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(Send("http://drop.test", {.files = {top.string()}, .text = {}, .expire = {}}, out, err,
                 fake, ProgressStyle::kPlain),
            0)
      << out.str();
  EXPECT_TRUE(out.str().starts_with("Reading photos.tar...\nEncrypting... Done.\n")) << out.str();
  const std::size_t keyAt = out.str().find("KEY: ");
  ASSERT_NE(keyAt, std::string::npos);
  // Skips the 5 characters of `KEY: ` and takes the 44 characters of the key's text.
  const auto key = crypto::DecodeKeyText(out.str().substr(keyAt + 5, 44));
  ASSERT_TRUE(key);
  // Opened as get opens it: a chunked drop whose metadata marks a bundle of four files.
  DropReader reader(*key, dir.path(), -1, 0);
  // Hands the reader what Send uploaded, so the two sides are checked against each other without a
  // server.
  ASSERT_TRUE(reader.Add(fake.uploaded));
  const auto opened = reader.Finish();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->bundleFiles, 4u);
  // The bundle was announced as `photos.tar`; the output name drops the ending and gains a prefix.
  EXPECT_EQ(opened->outputName, "downloaded_photos");
  auto contents = reader.OpenContents();
  ASSERT_TRUE(contents) << contents.error();
  std::string tar;
  char buffer[65536];
  // read gives 0 at the end and -1 on an error. Either ends the loop, and the count below then
  // judges what was read.
  for (ssize_t got; (got = ::read(contents->Get(), buffer, sizeof buffer)) > 0;) {
    tar.append(buffer, static_cast<std::size_t>(got));
  }
  // The four files and the three directories; the top folder adds no entry.
  EXPECT_EQ(ListTar(tar).size(), 7u);
}

}  // namespace
}  // namespace korvel::client
