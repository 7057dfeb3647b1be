// The directory store against real temporary directories: a drop appears only once published,
// exactly one caller takes it, and the sweep and the start-up clean-up remove only what is
// theirs.
#include "server/store/directory/directory_store.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "server/store/drop_id.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/file_time.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;
using korvel::testing::FaultyStore;
using korvel::testing::ListDir;
using korvel::testing::ReadFile;
using korvel::testing::SetModified;
using korvel::testing::StoreFault;
using korvel::testing::StoreOperation;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;
using namespace std::chrono_literals;

// The three IDs differ in their first digit alone, so sorted lists hold them in this order.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOtherId = "1f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kThirdId = "2f8fad5b-d9cb-469f-a165-70867728950e";

// Bytes that differ with `seed` and along their length, so that a torn or mixed-up read shows.
std::string Contents(std::size_t size, int seed) {
  std::string contents(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Seed 1 gives 138 for byte 0 (7919 % 251) and 18 for byte 1 (8050 % 251). As 251 is prime,
    // the pattern repeats every 251 bytes, which does not divide 4096, so a whole piece put in the
    // wrong place shows.
    contents[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7919) % 251);
  }
  return contents;
}

// A store that fails to open is recorded as a test failure and comes back as null.
std::unique_ptr<DirectoryStore> OpenStore(const fs::path& path, bool durable = true) {
  auto store = DirectoryStore::Open(path.string(), {.durableWrites = durable});
  if (!store) {
    ADD_FAILURE() << store.error().message;
    return nullptr;
  }
  return std::move(*store);
}

// Stores `contents` under `id`, written in pieces of `piece` bytes.
StorageResult<DropMetadata> Put(DropStore& store, std::string_view id, std::string_view contents,
                                std::size_t piece = 4096) {
  auto writer = store.Create(id, {});
  if (!writer) return std::unexpected(writer.error());
  // Empty contents make no Write at all, so an empty drop is Create followed by Publish. 300,001
  // bytes in pieces of 4096 take 74 writes, the last of 993 bytes.
  for (std::size_t at = 0; at < contents.size(); at += piece) {
    const std::string_view part = contents.substr(at, piece);
    if (auto written = (*writer)->Write(part); !written) return std::unexpected(written.error());
  }
  return (*writer)->Publish();
}

// Reads until Read gives 0. An error is recorded and the bytes read so far are returned, so the
// caller's comparison still runs.
std::string ReadAll(DropReader& reader) {
  std::string all;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto got = reader.Read(buffer);
    if (!got) {
      ADD_FAILURE() << got.error().message;
      return all;
    }
    if (*got == 0) return all;
    all.append(buffer.data(), *got);
  }
}

// The kind of a failed result; nothing for a success.
std::optional<StorageErrorKind> KindOf(const auto& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

unsigned ModeOf(const fs::path& path) {
  // lstat describes the entry itself, not what a link points to; the mask drops the file type and
  // keeps the permission and set-ID bits.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The first entry of `dir`, or "" when there is none.
std::string FirstEntry(const fs::path& dir) {
  const std::vector<std::string> names = ListDir(dir);
  return names.empty() ? std::string() : names.front();
}

class DirectoryStoreTest : public ::testing::Test {
 protected:
  // Declared before store_, which is opened inside it: members are destroyed in reverse, so the
  // store closes before its directory goes.
  TempDir dir_;
  std::unique_ptr<DirectoryStore> store_ = OpenStore(dir_.path());
};

// Takes one drop through publish, look, take and a second take, with durable writes and without.
// 300,001 bytes is no multiple of the 4096-byte pieces and buffer, which covers a short last
// piece; with 0 bytes the first read is already the end.
TEST(DirectoryStore, StoresADropThatOneTakeReadsWholeAndThenForgets) {
  struct Case {
    const char* name;
    bool durable;
    std::size_t size;
  };
  const Case cases[] = {
      {"empty, durable", true, 0},
      {"small, durable", true, 11},
      {"many pieces, durable", true, 300'001},
      {"small, not durable", false, 11},
      {"many pieces, not durable", false, 300'001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = OpenStore(dir.path(), c.durable);
    const std::string contents = Contents(c.size, 1);

    const auto published = Put(*store, kId, contents);
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_EQ(published->size, c.size);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - published->created), 1min);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{std::string(kId)});
    EXPECT_EQ(ReadFile(dir / kId), contents);

    const auto stat = store->Stat(kId);
    ASSERT_TRUE(stat) << stat.error().message;
    EXPECT_EQ(stat->size, c.size);
    // The creation time told at publishing has to be the one read back from the file, to the last
    // digit, or a drop's age would depend on who is asked.
    EXPECT_EQ(stat->created, published->created);

    auto reader = store->Take(kId, {});
    ASSERT_TRUE(reader) << reader.error().message;
    // The claim is complete when Take returns: the name is gone before a byte has been read.
    EXPECT_TRUE(ListDir(dir.path()).empty());
    EXPECT_EQ((*reader)->Metadata().size, c.size);
    // The open file serves the drop as well, without a copy.
    const FileRange file = (*reader)->File();
    std::string viaFile(c.size, '\0');
    // pread leaves the descriptor's own position alone, so it cannot disturb the ReadAll that
    // follows.
    EXPECT_EQ(::pread(file.fd, viaFile.data(), c.size, static_cast<off_t>(file.offset)),
              static_cast<ssize_t>(c.size));
    EXPECT_EQ(viaFile, contents);
    EXPECT_EQ(ReadAll(**reader), contents);

    EXPECT_EQ(KindOf(store->Take(kId, {})), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store->Stat(kId)), StorageErrorKind::kNotFound);
  }
}

// Until Publish the bytes sit under a dot name, and looking up or taking the drop's own ID finds
// nothing. The mode has to be 0600 from the create on, and the rename carries it over to the
// published drop.
TEST_F(DirectoryStoreTest, AnUploadIsAHiddenPrivateEntryUntilPublished) {
  // No umask may hide a create mode wider than the owner's.
  const mode_t umaskBefore = ::umask(0);
  auto writer = store_->Create(kId, {});
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE((*writer)->Write(std::string("part of it")));

  const std::string upload = FirstEntry(dir_.path());
  EXPECT_EQ(ListDir(dir_.path()).size(), 1u);
  EXPECT_TRUE(upload.starts_with('.')) << upload;
  EXPECT_FALSE(IsDropId(upload)) << upload;
  EXPECT_EQ(ModeOf(dir_ / upload), 0600u);
  EXPECT_EQ(KindOf(store_->Stat(kId)), StorageErrorKind::kNotFound);
  EXPECT_EQ(KindOf(store_->Take(kId, {})), StorageErrorKind::kNotFound);

  ASSERT_TRUE((*writer)->Publish());
  ::umask(umaskBefore);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{std::string(kId)});
  EXPECT_EQ(ModeOf(dir_ / kId), 0600u);
  EXPECT_EQ(ReadFile(dir_ / kId), "part of it");
}

TEST_F(DirectoryStoreTest, UploadNamesAreNeverDropIdsAndNeverRepeat) {
  std::vector<std::unique_ptr<DropWriter>> writers;
  for (int i = 0; i < 64; ++i) {
    auto writer = store_->Create(NewDropId(), {});
    ASSERT_TRUE(writer) << writer.error().message;
    // The writers are kept alive together: a destroyed one removes its entry, and its name could
    // no longer be compared with the others.
    writers.push_back(std::move(*writer));
  }
  const std::vector<std::string> names = ListDir(dir_.path());
  EXPECT_EQ(names.size(), writers.size());  // distinct, or a create would have failed
  for (const std::string& name : names) {
    EXPECT_FALSE(IsDropId(name)) << name;
    EXPECT_TRUE(IsUploadName(name)) << name;
  }
}

TEST_F(DirectoryStoreTest, AnUploadNotPublishedLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(DropWriter&)> act;
  };
  const Case cases[] = {
      {"destroyed before any write", [](DropWriter&) {}},
      {"destroyed after writes",
       [](DropWriter& writer) {
         ASSERT_TRUE(writer.Write(Contents(100'000, 2)));
         ASSERT_TRUE(writer.Write(Contents(10, 3)));
       }},
      {"aborted, then refusing",
       [](DropWriter& writer) {
         ASSERT_TRUE(writer.Write(Contents(100, 4)));
         // The writer object outlives its upload here. Later calls on it must answer with an error
         // rather than start a new entry or publish what was thrown away.
         writer.Abort();
         EXPECT_EQ(KindOf(writer.Write(std::string("more"))), StorageErrorKind::kIo);
         EXPECT_EQ(KindOf(writer.Publish()), StorageErrorKind::kIo);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope ends the writer's life before the directory is looked at, so its
      // destructor has had its chance to clean up.
      auto writer = store_->Create(kId, {});
      ASSERT_TRUE(writer) << writer.error().message;
      c.act(**writer);
    }
    EXPECT_TRUE(ListDir(dir_.path()).empty());
    EXPECT_EQ(KindOf(store_->Stat(kId)), StorageErrorKind::kNotFound);
  }
}

// The file is put there by hand, and Create still succeeds: the clash shows only when Publish
// wants the name. The newcomer's upload must then go as well, leaving the old file with its old
// bytes as the single entry.
TEST_F(DirectoryStoreTest, PublishNeverReplacesAnExistingEntry) {
  WriteFile(dir_ / kId, "already here");
  auto writer = store_->Create(kId, {});
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write(std::string("newcomer")));
  EXPECT_EQ(KindOf((*writer)->Publish()), StorageErrorKind::kExists);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{std::string(kId)});
  EXPECT_EQ(ReadFile(dir_ / kId), "already here");
}

// Durable publishes take turns at their flushes. A turn kept by a publish that failed would
// leave every later one waiting forever once the turns ran out.
TEST_F(DirectoryStoreTest, EveryDurablePublishGivesBackItsTurnAtTheFlushes) {
  WriteFile(dir_ / kId, "already here");
  // The loop includes kFlushesAtOnce itself, one failing publish more than there are turns. With 4
  // turns, for instance, five publishes fail; if each kept its turn, the fifth would wait forever.
  for (std::ptrdiff_t i = 0; i <= kFlushesAtOnce; ++i) {
    ASSERT_EQ(KindOf(Put(*store_, kId, "newcomer")), StorageErrorKind::kExists);
  }
  // More publishers than turns, all at once: each waits for a turn, none for ever.
  std::vector<std::future<bool>> publishes;
  for (std::ptrdiff_t i = 0; i < 3 * kFlushesAtOnce; ++i) {
    // The explicit async policy starts a thread for each publish. Under the default policy they
    // could be deferred and run one after another inside get, and wait_for would answer deferred
    // instead of ready.
    publishes.push_back(std::async(
        std::launch::async, [this] { return Put(*store_, NewDropId(), "a drop").has_value(); }));
  }
  for (auto& published : publishes) {
    ASSERT_EQ(published.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(published.get());
  }
  // The extra one is the file written by hand; the failed publishes of the first loop have left no
  // entries.
  EXPECT_EQ(ListDir(dir_.path()).size(), static_cast<std::size_t>(3 * kFlushesAtOnce + 1));
}

TEST_F(DirectoryStoreTest, NamesThatAreNotDropIdsAreNeverTouched) {
  auto live = store_->Create(kId, {});
  ASSERT_TRUE(live);
  const std::string uploadName = FirstEntry(dir_.path());
  std::string upper(kId);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses on purpose: a plain word, a drop ID in upper case, one with a character too many,
  // and the name of an upload that is under way at this moment.
  const std::string names[] = {"notes", upper, std::string(kId) + "x", uploadName};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The upload's file exists already and belongs to the live writer; writing over it would spoil
    // the check at the end.
    if (name != uploadName) WriteFile(dir_ / name, "not a drop");
    EXPECT_EQ(KindOf(store_->Take(name, {})), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store_->Stat(name)), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store_->Create(name, {})), StorageErrorKind::kInvalidId);
    EXPECT_TRUE(fs::exists(dir_ / name));
  }
  // These are tried without making an entry for them, since they name nothing, the directory
  // itself or a place outside it.
  for (const std::string_view name : {"", ".", "..", "../x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(KindOf(store_->Take(name, {})), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store_->Create(name, {})), StorageErrorKind::kInvalidId);
  }
  // The upload those calls passed by is still intact.
  ASSERT_TRUE((*live)->Write(std::string("intact")));
  ASSERT_TRUE((*live)->Publish());
  EXPECT_EQ(ReadFile(dir_ / kId), "intact");
}

// Each entry bears a proper drop ID, so its type alone must keep it from being served. The link
// leads to a readable file outside the store, and the fifo has no writer, so an open that waited
// for one would hang the test. The answer is kIo, not kNotFound, as there is something under that
// name.
TEST_F(DirectoryStoreTest, OnlyRegularFilesAreServed) {
  TempDir outside;
  WriteFile(outside / "secret", "elsewhere");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"directory", [](const fs::path& at) { fs::create_directory(at); }},
      {"symbolic link to a file",
       [&](const fs::path& at) { fs::create_symlink(outside / "secret", at); }},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewDropId();
    c.make(dir_ / id);
    EXPECT_EQ(KindOf(store_->Take(id, {})), StorageErrorKind::kIo);
    EXPECT_EQ(KindOf(store_->Stat(id)), StorageErrorKind::kIo);
    // symlink_status looks at the link itself; exists on the plain path would follow it and tell
    // about the target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / id)));
  }
  EXPECT_EQ(ReadFile(outside / "secret"), "elsewhere");
}

TEST_F(DirectoryStoreTest, AClaimCheckThatSaysNoLeavesTheDrop) {
  ASSERT_TRUE(Put(*store_, kId, "guarded"));
  std::uint64_t seenSize = 0;
  const auto refusing = [&](const DropMetadata& metadata) {
    seenSize = metadata.size;
    return false;
  };
  EXPECT_EQ(KindOf(store_->Take(kId, refusing)), StorageErrorKind::kRefused);
  // The check is given the record before anything is claimed: 7 is the length of "guarded".
  EXPECT_EQ(seenSize, 7u);
  EXPECT_TRUE(store_->Stat(kId));

  auto reader = store_->Take(kId, [](const DropMetadata&) { return true; });
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadAll(**reader), "guarded");
}

TEST_F(DirectoryStoreTest, AClaimHashTravelsWithTheDropToTheClaimCheck) {
  const std::string hash(32, '\x07');
  auto writer = store_->Create(kId, {.claimHash = hash});
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE((*writer)->Write(std::string_view("guarded")));
  const auto published = (*writer)->Publish();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->claimHash, hash);

  // A store opened afresh on the directory (a restarted server) still sees it; a drop stored
  // without one has none.
  auto reopened = OpenStore(dir_.path());
  ASSERT_TRUE(Put(*reopened, kOtherId, "open"));
  std::vector<std::string> seen;
  const auto refusing = [&](const DropMetadata& metadata) {
    // Recording and then refusing lets the test see the record without using up the drop.
    seen.push_back(metadata.claimHash);
    return false;
  };
  EXPECT_EQ(KindOf(reopened->Take(kId, refusing)), StorageErrorKind::kRefused);
  EXPECT_EQ(KindOf(reopened->Take(kOtherId, refusing)), StorageErrorKind::kRefused);
  // The empty string stands for a drop without a claim hash; both drops reach the check, in the
  // order they were asked for.
  EXPECT_EQ(seen, (std::vector<std::string>{hash, ""}));
  auto reader = reopened->Take(kId, [](const DropMetadata&) { return true; });
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->Metadata().claimHash, hash);
  EXPECT_EQ(ReadAll(**reader), "guarded");
}

// A sweep beside uploads must never take the claim file of a drop still on its way: a drop
// published without it would go to anyone with its ID.
TEST_F(DirectoryStoreTest, ASweepBesideUploadsNeverTakesAClaimFileOnItsWay) {
  // noteFiles is forced on, so the claim hash goes into a file even where the temporary directory
  // would keep user attributes.
  auto opened =
      DirectoryStore::Open(dir_.path().string(), {.durableWrites = false, .noteFiles = true});
  ASSERT_TRUE(opened);
  DirectoryStore& store = **opened;
  const std::string hash(32, 'h');
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    // With a retention of 24 hours none of these fresh drops is due. What a sweep could wrongly
    // remove is a claim file whose drop has not been published yet, since from outside it looks
    // like one whose drop is gone.
    while (!done)
      (void)store.Sweep(std::chrono::system_clock::now(), 24h, [](const SweptEntry&) {});
  });
  int unguarded = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewDropId();
    auto writer = store.Create(id, {.claimHash = hash});
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE((*writer)->Write(std::string_view("guarded")));
    ASSERT_TRUE((*writer)->Publish());
    // Looked at right after Publish, when the claim file has come through the whole time it stood
    // without its drop. The sweeper runs without a pause, so over 2000 uploads many sweeps can
    // fall into that stretch.
    if (!fs::exists(dir_ / (".claim-" + id))) ++unguarded;
  }
  done = true;
  sweeper.join();
  EXPECT_EQ(unguarded, 0);
}

// Where the file system keeps no user attributes (tmpfs before Linux 6.6, ramfs), the hash goes
// into a claim file beside the drop: there before the drop, gone with it, and never left behind.
TEST_F(DirectoryStoreTest, WithoutUserAttributesTheClaimHashLivesInAClaimFile) {
  auto opened =
      DirectoryStore::Open(dir_.path().string(), {.durableWrites = false, .noteFiles = true});
  ASSERT_TRUE(opened);
  DirectoryStore& store = **opened;
  std::string hash(32, '\0');
  // Byte 0 stays NUL and the rest run from 0x81 to 0x9f, so a hash treated as a C string or as
  // text would come back cut or altered.
  for (std::size_t i = 1; i < hash.size(); ++i) hash[i] = static_cast<char>(0x80 + i);
  const auto claimFile = [&](std::string_view id) { return dir_ / (".claim-" + std::string(id)); };
  const auto sweep = [&](const std::vector<std::string>& want) {
    std::vector<std::string> reported;
    // Setting the clock two hours ahead with a retention of one makes every drop present due,
    // without touching file times. The names are sorted because the directory gives its entries in
    // no set order.
    EXPECT_TRUE(store.Sweep(std::chrono::system_clock::now() + 2h, 1h,
                            [&](const SweptEntry& entry) { reported.push_back(entry.name); }));
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, want);
  };

  auto writer = store.Create(kId, {.claimHash = hash});
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE((*writer)->Write(std::string_view("guarded")));
  EXPECT_EQ(ReadFile(claimFile(kId)), hash);
  // An upload under way keeps its claim file from the sweep and the clean-up.
  ASSERT_TRUE(store.RemoveLeftovers({}));
  EXPECT_TRUE(fs::exists(claimFile(kId)));
  {
    // Left unpublished: the end of the scope destroys the writer, which must take the claim file
    // away along with the upload.
    auto abandoned = store.Create(kOtherId, {.claimHash = hash});
    ASSERT_TRUE(abandoned && fs::exists(claimFile(kOtherId)));
  }
  EXPECT_FALSE(fs::exists(claimFile(kOtherId)));
  ASSERT_TRUE((*writer)->Publish());

  const auto refusing = [&](const DropMetadata& metadata) {
    EXPECT_EQ(metadata.claimHash, hash);
    return false;
  };
  // A refused claim must leave the claim file too, or the next request would find the drop open to
  // anyone.
  EXPECT_EQ(KindOf(store.Take(kId, refusing)), StorageErrorKind::kRefused);
  EXPECT_TRUE(fs::exists(claimFile(kId)));
  auto reader =
      store.Take(kId, [&](const DropMetadata& metadata) { return metadata.claimHash == hash; });
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadAll(**reader), "guarded");
  EXPECT_TRUE(ListDir(dir_.path()).empty());

  // An expired drop goes with its claim file; a claim file whose drop is gone (a process killed
  // between the two removals) goes too; a drop without a hash has none.
  auto expiring = store.Create(kOtherId, {.claimHash = hash});
  ASSERT_TRUE(expiring && (*expiring)->Publish());
  // Written by hand with no drop beside it, as a process that ended between the two removals would
  // leave it.
  WriteFile(claimFile(kThirdId), hash);
  const std::string open = "3f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(Put(store, open, "open"));
  // A dot sorts before the digits, so the orphaned claim file comes first, then the drops
  // beginning with 1 and 3. The claim file of kOtherId goes with its drop and is not reported by
  // itself.
  sweep({".claim-" + std::string(kThirdId), std::string(kOtherId), open});
  EXPECT_TRUE(ListDir(dir_.path()).empty());
  WriteFile(claimFile(kThirdId), hash);
  ASSERT_TRUE(store.RemoveLeftovers({}));
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(DirectoryStoreTest, UsageCountsTheStoredDropsThroughPublishTakeAndSweep) {
  const auto stored = [](DropStore& store) {
    const auto usage = store.Usage({});
    EXPECT_TRUE(usage && usage->freeBytes && *usage->freeBytes > 0);
    // If Usage fails, the largest 64-bit value comes back, which matches none of the totals
    // expected below.
    return usage ? usage->storedBytes : ~std::uint64_t{0};
  };
  ASSERT_TRUE(Put(*store_, kId, Contents(1000, 1)));
  ASSERT_TRUE(Put(*store_, kOtherId, Contents(300, 2)));
  WriteFile(dir_ / "notes", "not a drop");
  auto unfinished = store_->Create(kThirdId, {});
  ASSERT_TRUE(unfinished && (*unfinished)->Write(std::string_view("in flight")));
  // 1000 + 300: neither the notes file nor the 9 bytes of the unfinished upload count.
  EXPECT_EQ(stored(*store_), 1300u);
  // Counted again when the directory is opened by another store.
  EXPECT_EQ(stored(*OpenStore(dir_.path())), 1300u);

  // A refused claim keeps the bytes; a take lets them go.
  EXPECT_FALSE(store_->Take(kId, [](const DropMetadata&) { return false; }));
  EXPECT_EQ(stored(*store_), 1300u);
  // The reader is dropped at once, unread. The bytes leave the count at the claim, not when the
  // download ends.
  EXPECT_TRUE(store_->Take(kId, {}));
  EXPECT_EQ(stored(*store_), 300u);

  const auto now = std::chrono::system_clock::now();
  // Two hours old against a retention of one, so the sweep removes this drop and its 300 bytes
  // leave the count. The unfinished upload is not affected by it.
  SetModified(dir_ / std::string(kOtherId), now - 2h);
  ASSERT_TRUE(store_->Sweep(now, 1h, {}));
  EXPECT_EQ(stored(*store_), 0u);
  ASSERT_TRUE((*unfinished)->Publish());
  // "in flight" is 9 bytes long, and they count from Publish on.
  EXPECT_EQ(stored(*store_), 9u);
}

// The device is asked for its free space only now and then; a drop stored in between must still
// count against it at once, or a burst of uploads could run past the minimum kept free.
TEST_F(DirectoryStoreTest, FreeSpaceCountsDropsStoredSinceTheLastLook) {
  // With an hour between looks, the second Usage is answered from the first look at the device, so
  // the fall in free space can come only from the store's own count of what was added.
  auto store = DirectoryStore::Open(dir_.path().string(), {.freeSpaceLookEvery = 1h});
  ASSERT_TRUE(store);
  const auto before = (*store)->Usage({.storedBytes = false});
  ASSERT_TRUE(before && before->freeBytes);
  ASSERT_TRUE(Put(**store, kId, Contents(100000, 1)));
  const auto after = (*store)->Usage({.storedBytes = false});
  ASSERT_TRUE(after && after->freeBytes);
  // At least the 100,000 stored bytes must have come off: had the first look said 5,000,000, at
  // most 4,900,000 may be reported now.
  EXPECT_LE(*after->freeBytes, *before->freeBytes - 100000);
}

// Two threads take turns in rounds: one stores a drop while the other waits, then both race.
template <typename Race>
void InRounds(int rounds, const std::function<void(int)>& prepare, Race race) {
  std::barrier sync(2);
  const auto side = [&](int which) {
    for (int round = 0; round < rounds; ++round) {
      // Side 0 alone prepares. The first wait holds side 1 back until the drop is there; the
      // second keeps side 0 from preparing the next round while side 1 is still racing in this
      // one.
      if (which == 0) prepare(round);
      sync.arrive_and_wait();
      race(which, round);
      sync.arrive_and_wait();
    }
  };
  std::thread other(side, 1);
  // Side 0 runs on the calling thread, so the preparing is done by the test's own thread and a
  // single extra one is started. The join makes all results visible to the checks that follow.
  side(0);
  other.join();
}

TEST_F(DirectoryStoreTest, OfTwoConcurrentTakesExactlyOneWinsAndReadsItWhole) {
  constexpr int kRounds = 300;
  struct Outcome {
    bool won = false;
    std::optional<StorageErrorKind> lost;
    std::string bytes;
  };
  // Each side writes to its own slot of each round, so the threads need no lock; the slots are
  // read after both sides have finished.
  std::vector<std::array<Outcome, 2>> outcomes(kRounds);
  std::vector<std::string> ids(kRounds);
  InRounds(
      kRounds,
      [&](int round) {
        ids[round] = NewDropId();
        ASSERT_TRUE(Put(*store_, ids[round], Contents(20'000, round)));
      },
      [&](int which, int round) {
        Outcome& outcome = outcomes[round][which];
        auto reader = store_->Take(ids[round], {});
        if (!reader) {
          outcome.lost = reader.error().kind;
          return;
        }
        outcome.won = true;
        outcome.bytes = ReadAll(**reader);
      });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto& pair = outcomes[round];
    // One win and one loss: two wins would mean a drop served twice, two losses a drop that nobody
    // got.
    ASSERT_NE(pair[0].won, pair[1].won);
    const Outcome& winner = pair[0].won ? pair[0] : pair[1];
    const Outcome& loser = pair[0].won ? pair[1] : pair[0];
    // The round number is the seed, so bytes mixed up with those of a neighbouring round would
    // show, and so would a short read.
    EXPECT_EQ(winner.bytes, Contents(20'000, round));
    EXPECT_EQ(loser.lost, StorageErrorKind::kNotFound);
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(DirectoryStoreTest, ATakeRacingASweepNeverBothGetTheDrop) {
  constexpr int kRounds = 300;
  std::vector<std::string> ids(kRounds);
  std::vector<std::string> served(kRounds);
  std::vector<std::vector<SweptEntry>> swept(kRounds);
  InRounds(
      kRounds,
      [&](int round) {
        ids[round] = NewDropId();
        ASSERT_TRUE(Put(*store_, ids[round], Contents(20'000, round)));
        // One minute old against a retention of 0: the drop is clearly due, and the sweep does not
        // depend on the clock having moved since the publish.
        SetModified(dir_ / ids[round], std::chrono::system_clock::now() - 1min);
      },
      [&](int which, int round) {
        if (which == 0) {
          if (auto reader = store_->Take(ids[round], {})) served[round] = ReadAll(**reader);
        } else {
          // The sweep goes over the whole directory, but the drops of earlier rounds are gone by
          // then, so what it reports belongs to this round.
          const auto report = [&](const SweptEntry& entry) { swept[round].push_back(entry); };
          EXPECT_TRUE(store_->Sweep(std::chrono::system_clock::now(), 0ns, report));
        }
      });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The contents are 20,000 bytes long, so an empty string can only mean that the Take got
    // nothing.
    const bool wasServed = !served[round].empty();
    // Whoever unlinks first has the drop. Losing to a Take is no error for the sweep: it reports
    // nothing, neither a removal nor a failure.
    EXPECT_EQ(swept[round].size(), wasServed ? 0u : 1u);
    if (wasServed) {
      EXPECT_EQ(served[round], Contents(20'000, round));
    }
    if (!swept[round].empty()) {
      EXPECT_EQ(swept[round][0].name, ids[round]);
      EXPECT_FALSE(swept[round][0].error);
    }
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(DirectoryStoreTest, SweepRemovesOnlyDropsAndLeftoversPastTheRetention) {
  enum class Make { kFile, kEmptyDir, kFullDir };
  struct Entry {
    std::string name;
    Make make;
    std::chrono::nanoseconds age;
    bool removed;
    bool reported;  // removed or failing
  };
  const std::string leftover = ".upload-00000000000000ff";
  const auto id = [](char first) {
    std::string name = NewDropId();
    // Any hexadecimal digit keeps the name drop-ID shaped. The 6 given to the full directory is
    // how the checks below recognise the one entry that fails to go.
    name[0] = first;  // to tell them apart in the checks
    return name;
  };
  // The ages 1h and 1h + 1ns mark the border: an entry goes when it is older than the retention,
  // not when it is exactly as old. The empty directory is removed, while the full one stays and is
  // reported with its error. The last five rows are names that are not drop IDs; of these only a
  // well-formed upload name past the retention may go.
  const Entry entries[] = {
      {id('1'), Make::kFile, 2h, true, true},
      {id('2'), Make::kFile, 1h + 1ns, true, true},
      {id('3'), Make::kFile, 1h, false, false},  // exactly the retention: not older
      {id('4'), Make::kFile, 0ns, false, false},
      {id('5'), Make::kEmptyDir, 2h, true, true},
      {id('6'), Make::kFullDir, 2h, false, true},
      {"notes", Make::kFile, 2h, false, false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", Make::kFile, 2h, false, false},
      {leftover, Make::kFile, 2h, true, true},
      {".upload-00000000000000fe", Make::kFile, 0ns, false, false},
      {".upload-zz", Make::kFile, 2h, false, false},
  };
  // An upload in flight for longer than the retention is not a leftover.
  auto live = store_->Create(kId, {});
  ASSERT_TRUE(live);
  // Read before the other entries are made, while the live upload is the only one there.
  const std::string liveName = FirstEntry(dir_.path());
  // The same instant sets the file times and is handed to the sweep, so an age of exactly 1h stays
  // exact however long the set-up takes.
  const auto now = std::chrono::system_clock::now();
  // Old enough to be removed as a leftover; that its writer still holds it is all that keeps it.
  SetModified(dir_ / liveName, now - 2h);
  for (const Entry& entry : entries) {
    const fs::path path = dir_ / entry.name;
    if (entry.make == Make::kFile) WriteFile(path, "x");
    if (entry.make != Make::kFile) fs::create_directory(path);
    if (entry.make == Make::kFullDir) WriteFile(path / "inside", "x");
    // Comes last, since writing a file, or putting one inside a directory, sets the modification
    // time to the present.
    SetModified(path, now - entry.age);
  }

  std::vector<SweptEntry> reports;
  ASSERT_TRUE(store_->Sweep(now, 1h, [&](const SweptEntry& e) { reports.push_back(e); }));

  std::vector<std::string> reported;
  for (const SweptEntry& report : reports) {
    reported.push_back(report.name);
    EXPECT_EQ(report.unfinished, report.name == leftover) << report.name;
    EXPECT_EQ(report.error.has_value(), report.name[0] == '6') << report.name;
  }
  std::vector<std::string> wantReported;
  // The live upload is not in the table, so it is added by hand to what must be left.
  std::vector<std::string> wantLeft{liveName};
  for (const Entry& entry : entries) {
    if (entry.reported) wantReported.push_back(entry.name);
    if (!entry.removed) wantLeft.push_back(entry.name);
  }
  std::sort(reported.begin(), reported.end());
  std::sort(wantReported.begin(), wantReported.end());
  std::sort(wantLeft.begin(), wantLeft.end());
  EXPECT_EQ(reported, wantReported);  // each once
  EXPECT_EQ(ListDir(dir_.path()), wantLeft);
  ASSERT_TRUE((*live)->Publish());
}

// The sweep removes entries while it reads the directory: one of many readdir batches must
// still lose every expired drop in one pass, each reported once, and a drop's claim file, met
// before or after its drop, must go with it unreported.
TEST_F(DirectoryStoreTest, ASweepRemovingAsItReadsMissesNothingInALargeDirectory) {
  auto opened =
      DirectoryStore::Open(dir_.path().string(), {.durableWrites = false, .noteFiles = true});
  ASSERT_TRUE(opened);
  const auto now = std::chrono::system_clock::now();
  // Some 600 drop names fill one 32 KiB batch; with their claim files this makes about eight.
  constexpr int kDrops = 2000;
  std::vector<std::string> expired;
  std::vector<std::string> left;
  for (int i = 0; i < kDrops; ++i) {
    const std::string id = NewDropId();
    const std::string claimFile = ".claim-" + id;
    WriteFile(dir_ / id, "sealed");
    WriteFile(dir_ / claimFile, std::string(32, 'h'));
    // Every fourth drop is fresh: 1500 of the 2000 are expired and 500 stay, which leaves 1000
    // names with their claim files. Both kinds are mixed throughout the directory.
    const bool old = i % 4 != 0;
    // Only the drop's time is changed. All claim files are fresh, so an expired drop's file has to
    // go because of its drop and not because of its own age.
    SetModified(dir_ / id, old ? now - 2h : now);
    if (old) {
      expired.push_back(id);
    } else {
      left.insert(left.end(), {id, claimFile});
    }
  }

  std::vector<std::string> reported;
  ASSERT_TRUE((*opened)->Sweep(now, 1h, [&](const SweptEntry& entry) {
    EXPECT_FALSE(entry.unfinished || entry.error) << entry.name;
    reported.push_back(entry.name);
  }));
  std::sort(reported.begin(), reported.end());
  std::sort(expired.begin(), expired.end());
  std::sort(left.begin(), left.end());
  // Claim files are missing from this list because they go without a report; sorted equality also
  // rules out a drop reported twice.
  EXPECT_EQ(reported, expired);
  EXPECT_EQ(ListDir(dir_.path()), left);
}

TEST_F(DirectoryStoreTest, StartUpCleanUpRemovesTheLeftoversOfAKilledProcess) {
  // A process that dies in the middle of an upload leaves its entry behind.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends through _exit, which runs no destructors, so the writer gets no chance to
  // remove its upload. The exit status tells the parent whether the write had succeeded.
  if (child == 0) {
    auto store = DirectoryStore::Open(dir_.path().string());
    if (!store) ::_exit(1);
    auto writer = (*store)->Create(NewDropId(), {});
    ::_exit(writer && (*writer)->Write(std::string("half")) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's upload is the only entry so far. The parent has waited for the child, so nothing
  // holds that upload any more.
  const std::string killed = FirstEntry(dir_.path());
  ASSERT_TRUE(IsUploadName(killed)) << killed;
  const std::string older = ".upload-0000000000000001";
  // Like the child's entry it is only moments old: the start-up clean-up goes by who holds an
  // upload, not by its age.
  WriteFile(dir_ / older, "older still");
  ASSERT_TRUE(Put(*store_, kId, "a drop"));
  WriteFile(dir_ / "notes", "not ours");
  // An upload held by the very store that cleans up; it must be passed over and still be
  // publishable at the end.
  auto live = store_->Create(NewDropId(), {});
  ASSERT_TRUE(live);

  std::vector<std::string> reported;
  ASSERT_TRUE(store_->RemoveLeftovers([&](const SweptEntry& entry) {
    EXPECT_TRUE(entry.unfinished);
    EXPECT_FALSE(entry.error);
    reported.push_back(entry.name);
  }));
  std::vector<std::string> want{killed, older};
  std::sort(reported.begin(), reported.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(reported, want);
  EXPECT_EQ(ListDir(dir_.path()).size(), 3u);  // the drop, the notes, the live upload
  EXPECT_TRUE(store_->Stat(kId));
  EXPECT_TRUE((*live)->Publish());
}

TEST_F(DirectoryStoreTest, ADeviceFullMidWriteLeavesNothingPublished) {
  FaultyStore faulty(*store_);
  // The wrapped store fails the third Write of the first case by itself, without a full device;
  // the second case goes to the real store and has the operating system refuse.
  faulty.Inject(StoreOperation::kWrite,
                StoreFault{.onCall = 3, .fail = StorageErrorKind::kNoSpace, .before = {}});
  struct Case {
    const char* name;
    DropStore* store;
    bool limitFileSize;
  };
  const Case cases[] = {
      {"injected on the third write", &faulty, false},
      {"the file system refusing", store_.get(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::FileSizeLimit> limit;
    if (c.limitFileSize) limit.emplace(64 * 1024);
    auto writer = c.store->Create(kId, {});
    ASSERT_TRUE(writer);
    // A default-made result counts as a success, which lets the loop start; it ends at the first
    // failing write.
    StorageResult<void> written;
    // Eight pieces of 16 KiB come to 128 KiB, twice the limit set in the second case, so one of
    // the writes has to fail. In the first case the third one does.
    for (int piece = 0; piece < 8 && written; ++piece) {
      written = (*writer)->Write(Contents(16 * 1024, piece));
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, StorageErrorKind::kNoSpace) << written.error().message;
    // The entry goes at once, not only when the writer does.
    EXPECT_TRUE(ListDir(dir_.path()).empty());
    // A writer whose write failed must refuse to publish, or a drop cut short would appear under
    // the ID.
    EXPECT_FALSE((*writer)->Publish());
    limit.reset();
    EXPECT_EQ(KindOf(store_->Stat(kId)), StorageErrorKind::kNotFound);
  }
}

TEST(DirectoryStore, WorksInTheDirectoryItOpenedWhateverHappensToThePath) {
  TempDir dir;
  fs::create_directory(dir / "storage");
  auto store = OpenStore(dir / "storage");
  // The opened directory moves away and an empty one takes its old path. The store works through
  // its descriptor, so the drop lands in the moved directory and the new one stays empty.
  fs::rename(dir / "storage", dir / "moved");
  fs::create_directory(dir / "storage");
  ASSERT_TRUE(Put(*store, kId, "stays put"));
  EXPECT_TRUE(ListDir(dir / "storage").empty());
  EXPECT_EQ(ReadFile(dir / "moved" / kId), "stays put");

  // The descriptor now refers to a deleted directory, in which nothing can be created. The
  // system's answer is that the entry does not exist, but for a Create this must come out as kIo,
  // not as a missing drop.
  fs::remove_all(dir / "moved");
  const auto refused = store->Create(NewDropId(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageErrorKind::kIo);
  // The log names what failed where, as the configured path has it.
  EXPECT_TRUE(refused.error().message.starts_with("open " + (dir / "storage/.upload-").string()))
      << refused.error().message;
}

TEST(DirectoryStore, OpeningAPathThatIsNoDirectoryIsUnavailable) {
  TempDir dir;
  WriteFile(dir / "file", "");
  // A missing path, a regular file and an empty path fail for different reasons, yet all must give
  // the one kind that tells callers the storage is unavailable.
  for (const fs::path& path : {dir / "missing", dir / "file", fs::path()}) {
    SCOPED_TRACE(path);
    const auto store = DirectoryStore::Open(path.string());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StorageErrorKind::kUnavailable);
  }
}

// Stores `contents` under `id` with `attributes`.
StorageResult<DropMetadata> PutWith(DropStore& store, std::string_view id,
                                    const DropAttributes& attributes, std::string_view contents) {
  auto writer = store.Create(id, attributes);
  if (!writer) return std::unexpected(writer.error());
  // One Write for the whole contents, unlike Put, which cuts them into pieces.
  if (auto written = (*writer)->Write(contents); !written) return std::unexpected(written.error());
  return (*writer)->Publish();
}

// Both ways a drop's notes are kept: user attributes, and note files where there are none.
class DirectoryNotesTest : public ::testing::TestWithParam<bool> {
 protected:
  bool NoteFiles() const { return GetParam(); }
  std::unique_ptr<DirectoryStore> Open() const {
    auto store = DirectoryStore::Open(dir_.path().string(),
                                      {.durableWrites = false, .noteFiles = NoteFiles()});
    // With false given, the store uses attributes without falling back on note files, so that
    // variant needs a temporary directory whose file system keeps user attributes.
    EXPECT_TRUE(store);
    return store ? std::move(*store) : nullptr;
  }
  // Sweeps at the present time and returns the sorted names of what was removed; an entry that
  // failed to go fails the test.
  std::vector<std::string> Swept(DirectoryStore& store, std::chrono::nanoseconds retention) {
    std::vector<std::string> names;
    EXPECT_TRUE(
        store.Sweep(std::chrono::system_clock::now(), retention, [&](const SweptEntry& entry) {
          EXPECT_FALSE(entry.error);
          names.push_back(entry.name);
        }));
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Kept, DirectoryNotesTest, ::testing::Bool(),
                         [](const auto& kept) { return kept.param ? "InFiles" : "AsAttributes"; });

TEST_P(DirectoryNotesTest, ADropIsServedUntilItsOwnExpiryAndThenSweptBeforeTheRetention) {
  auto store = Open();
  const auto published = PutWith(*store, kId, {.claimHash = {}, .lifetime = 1h}, "short-lived");
  ASSERT_TRUE(published) << published.error().message;
  ASSERT_TRUE(published->expires);
  EXPECT_EQ(*published->expires - published->created, 1h);
  ASSERT_TRUE(Put(*store, kOtherId, "kept for the retention"));
  // A drop with a lifetime has mode 0400 where a plain one has 0600. The difference shows in the
  // file's status, which is all that HasLifetime is given in Stat.
  EXPECT_EQ(ModeOf(dir_ / kId), 0400u);

  // A store opened afresh reads the expiry back; both drops are served while it has not come.
  store = Open();
  const auto looked = store->Stat(kId);
  ASSERT_TRUE(looked) << looked.error().message;
  EXPECT_EQ(looked->expires, published->expires);
  EXPECT_FALSE(store->Stat(kOtherId)->expires);
  EXPECT_TRUE(store->Peek(kId));
  EXPECT_TRUE(Swept(*store, 24h).empty());

  // Past its own expiry and well within the retention, it is gone for every caller.
  const auto twoHoursAgo = std::chrono::system_clock::now() - 2h;
  // The expiry is the file's time plus the lifetime: two hours ago plus one hour lies an hour in
  // the past. The other drop gets the same age but has no lifetime, so only the 24-hour retention
  // applies to it.
  SetModified(dir_ / kId, twoHoursAgo);
  SetModified(dir_ / kOtherId, twoHoursAgo);
  EXPECT_EQ(KindOf(store->Stat(kId)), StorageErrorKind::kNotFound);
  EXPECT_EQ(KindOf(store->Peek(kId)), StorageErrorKind::kNotFound);
  EXPECT_EQ(KindOf(store->Take(kId, {})), StorageErrorKind::kNotFound);
  // kNotFound rather than kRefused, although no revoke hash was stored: the expiry is judged
  // before any token is compared.
  EXPECT_EQ(KindOf(store->Revoke(kId, std::string(32, 'r'))), StorageErrorKind::kNotFound);
  EXPECT_TRUE(store->Stat(kOtherId));

  EXPECT_EQ(Swept(*store, 24h), std::vector<std::string>{std::string(kId)});
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{std::string(kOtherId)});
}

TEST_P(DirectoryNotesTest, RevokeRemovesADropOnlyForTheTokenItWasStoredWith) {
  const std::string hash(32, '\x11');
  const std::string other(32, '\x12');
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no drop at all
    std::string presented;
    std::optional<StorageErrorKind> answer;
  };
  // An empty stored hash means a drop that nobody can revoke, while nullopt means that no drop is
  // made. The answers keep the two apart: refused for the first, not found for the second.
  const Case cases[] = {
      {"its token", hash, hash, std::nullopt},
      {"another token", hash, other, StorageErrorKind::kRefused},
      {"no token", hash, "", StorageErrorKind::kRefused},
      {"a drop kept without a revoke hash", "", hash, StorageErrorKind::kRefused},
      {"no drop", std::nullopt, hash, StorageErrorKind::kNotFound},
  };
  auto store = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewDropId();
    if (c.stored) {
      ASSERT_TRUE(PutWith(*store, id, {.claimHash = {}, .revokeHash = *c.stored}, "bytes"));
    }
    EXPECT_EQ(KindOf(store->Revoke(id, c.presented)), c.answer);
    // Revoked, the drop and its notes are gone; refused, it is still there to take.
    const bool stays = c.answer == StorageErrorKind::kRefused;
    // Taking without a check tells whether the drop is still there and also clears it away, so the
    // directory must be empty after the refused cases too, notes included.
    EXPECT_EQ(KindOf(store->Take(id, {})),
              stays ? std::optional<StorageErrorKind>() : StorageErrorKind::kNotFound);
    EXPECT_TRUE(ListDir(dir_.path()).empty());
  }
  EXPECT_EQ(KindOf(store->Revoke("not-a-drop-id", hash)), StorageErrorKind::kNotFound);
}

TEST_F(DirectoryStoreTest, OfARevokeAndATakeOfOneDropExactlyOneWins) {
  constexpr int kRounds = 300;
  const std::string hash(32, 'r');
  std::vector<std::string> ids(kRounds);
  // An array of two bools gives each side an object of its own to write; vector<bool> would pack
  // both into shared storage and the threads would collide.
  std::vector<std::array<bool, 2>> won(kRounds);
  InRounds(
      kRounds,
      [&](int round) {
        ids[round] = NewDropId();
        ASSERT_TRUE(PutWith(*store_, ids[round], {.claimHash = {}, .revokeHash = hash},
                            Contents(20'000, round)));
      },
      [&](int which, int round) {
        if (which == 0) {
          auto reader = store_->Take(ids[round], {});
          // A win counts only if all the bytes arrive, so a revoke that spoiled a download already
          // claimed would show up as a round without a winner.
          won[round][0] = reader && ReadAll(**reader) == Contents(20'000, round);
        } else {
          const auto revoked = store_->Revoke(ids[round], hash);
          // The token is right in every round, so a revoke that loses must hear that the drop is
          // gone, not that it was refused.
          EXPECT_TRUE(revoked || revoked.error().kind == StorageErrorKind::kNotFound);
          won[round][1] = revoked.has_value();
        }
      });
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_NE(won[round][0], won[round][1]) << round;
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

}  // namespace
}  // namespace korvel::server
