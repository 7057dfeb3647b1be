// The database store against a real PostgreSQL started for each test.
#include "server/store/postgres/postgres_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <thread>

#include "crypto/random.hpp"
#include "server/store/claim_token_check.hpp"
#include "server/store/drop_id.hpp"
#include "server/store/postgres/pg_connection.hpp"
#include "tests/support/claim_text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/raw_http.hpp"

namespace korvel::server {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Runs the store's public calls against a live PostgreSQL cluster and checks both their answers
// and the rows left behind. The fixture owns the cluster, a settable clock and a store whose
// chunks are small. Most tests write a drop through Put, read it back through Get, and then
// compare the row counts, since a finished drop must leave neither a drop row nor a chunk row.
// Many tests run once with a drop below one chunk and once with several chunks, because the two
// are stored and claimed by different statements. Others stop the cluster, end sessions or race
// threads to check what a caller sees then. Time moves only by Advance or by a `now` passed to
// Sweep, so no test waits for an expiry.
constexpr std::size_t kChunk = 16;  // small, so that a few bytes span several chunks

class PostgresStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so an unusable database shows up as
  // this one message and not as a string of odd failures.
  void SetUp() override {
    const auto ready = store_.Prepare();
    ASSERT_TRUE(ready.has_value()) << ready.error().message;
  }

  // The clock lambda holds `this`, so a store built from these options must not outlive the
  // fixture. Tests that build a second store keep it local, which ensures that.
  PostgresStoreOptions Options(std::string uri, std::size_t chunkSize = kChunk) {
    return {.uri = std::move(uri),
            .retention = 1h,
            .chunkSize = chunkSize,
            .clock = [this] { return system_clock::time_point(now_.load()); },
            .pool = {}};
  }

  PostgresStore& store() { return store_; }
  // A load followed by a store, not one atomic step, so call it only from the test's own thread
  // while no other thread is changing the clock.
  void Advance(system_clock::duration by) { now_ = now_.load() + by; }
  system_clock::time_point Now() const { return system_clock::time_point(now_.load()); }
  // Drops and chunks as "drops/chunks", counted in whatever state they are, so staged and claimed
  // leftovers show too. A lone drop of one chunk gives "1/1".
  std::string Rows() {
    return cluster_.Query(
        "SELECT (SELECT count(*) FROM korvel_drops) || '/' ||"
        " (SELECT count(*) FROM korvel_chunks)");
  }

  // Stores `bytes` in pieces of up to 7 bytes; the new drop's ID.
  std::string Put(const std::string& bytes, const std::string& claimHash = "") {
    return PutInto(store_, bytes, {.claimHash = claimHash});
  }
  std::string Put(const std::string& bytes, const DropAttributes& attributes) {
    return PutInto(store_, bytes, attributes);
  }
  // Pieces of 7 do not divide a 16-byte chunk, so writes straddle chunk borders: the third piece
  // covers bytes 14 to 20 and has to be split at 16. With empty `bytes` the loop is skipped, and
  // Publish runs without a single Write.
  static std::string PutInto(PostgresStore& store, const std::string& bytes,
                             const DropAttributes& attributes = {}) {
    const std::string id = NewDropId();
    auto writer = store.Create(id, attributes);
    EXPECT_TRUE(writer.has_value());
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
      EXPECT_TRUE((*writer)->Write(
          std::span(bytes).subspan(at, std::min<std::size_t>(7, bytes.size() - at))));
    }
    const auto published = (*writer)->Publish();
    EXPECT_TRUE(published.has_value()) << published.error().message;
    return id;
  }

  // Takes the drop and reads it whole.
  StorageResult<std::string> Get(const std::string& id, const ClaimCheck& check = {}) {
    return GetFrom(store_, id, check);
  }
  // Hands back the error of Take or Read unchanged, so that KindOf can judge it. The reader is
  // destroyed on return, which is when a chunked drop's rows must be gone at the latest; callers
  // rely on that when they check Rows() straight afterwards.
  static StorageResult<std::string> GetFrom(PostgresStore& store, const std::string& id,
                                            const ClaimCheck& check = {}) {
    auto reader = store.Take(id, check);
    if (!reader) return std::unexpected(reader.error());
    std::string bytes;
    // Five bytes are fewer than a chunk and do not divide one, so a reader has to keep its place
    // inside a chunk between calls.
    char piece[5];
    for (;;) {
      const auto got = (*reader)->Read(piece);
      if (!got) return std::unexpected(got.error());
      // A count of zero is the end of the drop, not an error.
      if (*got == 0) break;
      bytes.append(piece, *got);
    }
    // Catches a stream that ends early without an error: the bytes received must match the size in
    // the record.
    EXPECT_EQ(bytes.size(), (*reader)->Metadata().size);
    return bytes;
  }

  // The order of these three members matters. The store's options take the URI from the cluster
  // and its clock reads `now_`, so both must exist first; on destruction the store goes before the
  // cluster it talks to.
  testing::PostgresCluster cluster_;
  std::atomic<system_clock::duration> now_{system_clock::now().time_since_epoch()};
  PostgresStore store_{Options(cluster_.Uri())};
};

// Maps success to kIo, so one comparison covers both "it failed" and "it failed this way": an
// unexpected success does not equal kNotFound. It cannot tell success from a real kIo, so where
// that matters check has_value() first.
StorageErrorKind KindOf(const auto& result) {
  return result ? StorageErrorKind::kIo : result.error().kind;
}

TEST_F(PostgresStoreTest, DropsOfEverySizeComeBackWholeOnceAndLeaveNoRows) {
  // Sizes on both sides of the one-chunk limit: 0, 1, 15 and 16 fit in one chunk, 17 needs a
  // second one with a single byte, and 83 needs six.
  for (const std::size_t size : {0UL, 1UL, kChunk - 1, kChunk, kChunk + 1, 5 * kChunk + 3}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // 37 is odd, so no two of up to 256 bytes are equal, and a swapped or repeated chunk shows.
    // For size 83, byte 0 is 83 and byte 16, the first of the second chunk, is 163.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 37 + size);
    const std::string id = Put(bytes);
    const auto looked = store().Stat(id);
    ASSERT_TRUE(looked.has_value());
    EXPECT_EQ(looked->size, size);
    EXPECT_EQ(Get(id), bytes);
    // The second Take must miss, which shows that the first one consumed the drop.
    EXPECT_EQ(KindOf(Get(id)), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store().Stat(id)), StorageErrorKind::kNotFound);
    EXPECT_EQ(Rows(), "0/0");
  }
}

TEST_F(PostgresStoreTest, TheClaimCheckSeesTheHashAndARefusalLeavesTheDrop) {
  // A real hash is 32 raw bytes: a zero byte and bytes that are not UTF-8 among them.
  std::string hash(32, '\0');
  // Gives 0x83 up to 0xDD after the leading zero byte, so text handling of the hash on the way in
  // or out would cut or reject it.
  for (std::size_t i = 1; i < hash.size(); ++i) hash[i] = static_cast<char>(0x80 + i * 3);
  for (const std::size_t size : {std::size_t{3}, 4 * kChunk}) {
    SCOPED_TRACE(size);
    const std::string id = Put(std::string(size, 'x'), hash);
    // A plain function carries no presented hash, so the store has to read the record and show it
    // to the check before claiming anything.
    const ClaimCheck refuse = [&](const DropMetadata& record) {
      EXPECT_EQ(record.claimHash, hash);
      return false;
    };
    EXPECT_EQ(KindOf(store().Take(id, refuse)), StorageErrorKind::kRefused);
    // The drop is still there with its hash intact, so the refusal did not mark it claimed.
    EXPECT_EQ(store().Stat(id)->claimHash, hash);
    EXPECT_EQ(Get(id, [&](const DropMetadata& record) { return record.claimHash == hash; }),
              std::string(size, 'x'));
  }
}

TEST_F(PostgresStoreTest, UnpublishedAndFailedUploadsLeaveNothing) {
  // Three bytes stay in the writer and reach no table before Publish; 64 bytes are partly staged
  // by Write, so there the writer has rows to remove.
  for (const std::size_t size : {3UL, 4 * kChunk}) {
    SCOPED_TRACE(size);
    auto aborted = store().Create(NewDropId(), {});
    ASSERT_TRUE((*aborted)->Write(std::string(size, 'a')));
    (*aborted)->Abort();
    auto abandoned = store().Create(NewDropId(), {});
    ASSERT_TRUE((*abandoned)->Write(std::string(size, 'b')));
    // Destroys the writer itself, reached through the result that holds it, with neither Publish
    // nor Abort called. The destructor has to do the cleaning up.
    abandoned->reset();
    EXPECT_EQ(Rows(), "0/0");
  }
  // The same ID twice: the second is refused, whole or chunked, and the first stays as it was.
  const std::string id = Put("first");
  auto whole = store().Create(id, {});
  ASSERT_TRUE((*whole)->Write("second"));
  // A small upload sends nothing before Publish, so that is the first moment the taken ID can be
  // noticed.
  EXPECT_EQ(KindOf((*whole)->Publish()), StorageErrorKind::kExists);
  auto chunked = store().Create(id, {});
  // A larger upload inserts its row while writing, so the clash comes out of Write. Publish must
  // then repeat the error and not publish a drop whose start was refused.
  EXPECT_EQ(KindOf((*chunked)->Write(std::string(3 * kChunk, 's'))), StorageErrorKind::kExists);
  EXPECT_EQ(KindOf((*chunked)->Publish()), StorageErrorKind::kExists);
  EXPECT_EQ(Get(id), "first");
}

TEST_F(PostgresStoreTest, NamesThatAreNotDropIdsNeverReachTheDatabase) {
  const std::string kept = Put("kept");
  // Quotes would break out of a pasted SQL string, `%` and `_` are LIKE wildcards, and the others
  // are near misses: uppercase hex, a trailing space, one replaced character. Each lookup answers
  // as for an unknown drop, while Create reports the bad name as such.
  for (const std::string& name :
       {std::string("x' OR '1'='1"), std::string("'; DROP TABLE korvel_drops; --"), kept + "'",
        std::string(""), std::string("%"), std::string("0123ABCD-4567-4890-ABCD-EF0123456789"),
        kept + " ", std::string(kept).replace(8, 1, "_")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(KindOf(store().Take(name, {})), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store().Stat(name)), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store().Peek(name)), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store().Create(name, {})), StorageErrorKind::kInvalidId);
  }
  // The table still exists and holds its one drop, so none of the names had an effect as SQL.
  EXPECT_EQ(Rows(), "1/1");
  EXPECT_EQ(Get(kept), "kept");
}

TEST_F(PostgresStoreTest, AnExpiredDropIsNeverServedAndEachSweepReportsItOnce) {
  std::vector<std::string> expired = {Put("a"), Put(std::string(3 * kChunk, 'b'))};
  // IDs come in no useful order, and Sweep reports in ascending order, so sorting lets the lists
  // be compared directly.
  std::sort(expired.begin(), expired.end());
  const std::string streaming = Put(std::string(3 * kChunk, 'c'));
  Advance(59min);
  auto reader = store().Take(streaming, {});  // claimed, still being read when it expires
  ASSERT_TRUE(reader.has_value());
  const std::string fresh = Put("fresh");
  // The first drops are now 1h and 1s old, just past the 1h retention, while `fresh` is 61 seconds
  // old and must survive the sweeps.
  Advance(1min + 1s);
  for (const std::string& id : expired) {
    EXPECT_EQ(KindOf(store().Stat(id)), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store().Peek(id)), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store().Take(id, {})), StorageErrorKind::kNotFound);
  }
  std::vector<std::string> reported;
  const SweepReport report = [&](const SweptEntry& entry) {
    EXPECT_FALSE(entry.unfinished);
    reported.push_back(entry.name);
  };
  const auto now = system_clock::time_point(now_.load());
  ASSERT_TRUE(store().Sweep(now, 1h, report));
  EXPECT_EQ(reported, expired);
  // A second sweep at the same moment finds nothing more, so the list must not grow.
  ASSERT_TRUE(store().Sweep(now, 1h, report));
  EXPECT_EQ(reported, expired);
  EXPECT_EQ(Get(fresh), "fresh");
  std::size_t read = 0;
  char piece[64];
  while (const std::size_t got = (*reader)->Read(piece).value_or(0)) read += got;
  // The drop passed its retention while being read, yet the sweeps left its chunks alone, because
  // it was claimed only 61 seconds earlier.
  EXPECT_EQ(read, 3 * kChunk);
  // A claimed drop whose reader never finished is cleared, unreported, once it is stale.
  const std::string stranded = Put(std::string(2 * kChunk, 'd'));
  // Imitates a server that died after claiming: the row is marked claimed as of its creation, and
  // no reader exists to delete it. An UPDATE returns no rows, hence the empty answer.
  ASSERT_TRUE(cluster_
                  .Query("UPDATE korvel_drops SET state = 'claimed', claimed = created"
                         " WHERE id = '" +
                         stranded + "'")
                  .empty());
  // At `now + 2h` the claim is two hours old, past the one hour a claimed drop may stand still.
  // `expired` is compared again because such a drop must be removed without a report.
  ASSERT_TRUE(store().Sweep(now + 2h, 1h, report));
  EXPECT_EQ(reported, expired);
  // Ends the reader before counting, so that nothing of the streamed drop can remain on its
  // account.
  reader->reset();
  EXPECT_EQ(Rows(), "0/0");
}

// HEAD of a drop names its format from the first byte: read in the database, the drop left.
TEST_F(PostgresStoreTest, PeekReadsTheFirstByteAndLeavesTheDrop) {
  const std::string hash(32, '\x7f');
  struct Case {
    const char* name;
    std::string bytes;
    // Optional, because an empty drop has no first byte, which must stay distinct from a drop
    // whose first byte is zero.
    std::optional<std::uint8_t> first;
  };
  const Case cases[] = {
      {"empty: nothing to tell by", "", std::nullopt},
      {"sealed text", "bm9uY2U=", 'b'},
      {"a zero byte first", std::string("\0rest", 5), 0},
      {"chunked, over several chunks", "\x8BKORVEL\x02" + std::string(3 * kChunk, 'c'), 0x8B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Put(c.bytes, hash);
    const auto peeked = store().Peek(id);
    ASSERT_TRUE(peeked.has_value()) << peeked.error().message;
    EXPECT_EQ(peeked->firstByte, c.first);
    EXPECT_EQ(peeked->size, c.bytes.size());
    EXPECT_EQ(peeked->claimHash, hash);
    EXPECT_EQ(peeked->created, store().Stat(id)->created);
    EXPECT_EQ(Get(id), c.bytes);
    EXPECT_EQ(KindOf(store().Peek(id)), StorageErrorKind::kNotFound);
  }
  // A drop being read out has been taken: there is nothing to look at.
  const std::string streaming = Put(std::string(3 * kChunk, 's'));
  auto reader = store().Take(streaming, {});
  ASSERT_TRUE(reader.has_value());
  // The row still exists while the reader is open, but in state 'claimed', and Peek must look only
  // at stored drops.
  EXPECT_EQ(KindOf(store().Peek(streaming)), StorageErrorKind::kNotFound);
}

TEST_F(PostgresStoreTest, OfConcurrentTakesExactlyOneGetsTheDrop) {
  constexpr int kTakers = 6;
  for (const std::size_t size : {5UL, 4 * kChunk}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 10; ++round) {
      const std::string id = Put(std::string(size, 'r'));
      std::atomic<int> served = 0;
      std::atomic<int> missing = 0;
      // Releases the six threads together, so that their claims overlap. It is declared before
      // `takers`, whose threads are joined first if the scope is left early.
      std::barrier start(kTakers);
      std::vector<std::jthread> takers;
      for (int i = 0; i < kTakers; ++i) {
        takers.emplace_back([&] {
          start.arrive_and_wait();
          const auto got = Get(id);
          if (got) {
            EXPECT_EQ(*got, std::string(size, 'r'));
            ++served;
          } else if (got.error().kind == StorageErrorKind::kNotFound) {
            ++missing;
          }
        });
      }
      // Destroying the jthreads joins them, so both counters are final before they are compared.
      takers.clear();
      EXPECT_EQ(served, 1);
      EXPECT_EQ(missing, kTakers - 1);
    }
  }
  EXPECT_EQ(Rows(), "0/0");
}

TEST_F(PostgresStoreTest, AReaderGivenUpHalfWayLeavesTheDropGone) {
  const std::string id = Put(std::string(4 * kChunk, 'h'));
  {
    auto reader = store().Take(id, {});
    // At most 17 of the 64 bytes are read before the scope ends, so the reader is destroyed with
    // chunks still unread and has to delete them itself.
    char piece[kChunk + 1];
    ASSERT_TRUE((*reader)->Read(piece));
  }
  EXPECT_EQ(KindOf(store().Take(id, {})), StorageErrorKind::kNotFound);
  EXPECT_EQ(Rows(), "0/0");
}

TEST_F(PostgresStoreTest, UsageCountsTheStoredDrops) {
  Put(std::string(3, 'u'));
  const std::string taken = Put(std::string(2 * kChunk, 'u'));
  Put(std::string(5 * kChunk, 'u'));
  // The returned reader is a temporary and dies at the end of this statement, so the 32-byte drop
  // is gone before Usage runs. The sum is then 3 + 80 = 83.
  ASSERT_TRUE(store().Take(taken, {}));
  const auto usage = store().Usage({});
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->storedBytes, 3 + 5 * kChunk);
  EXPECT_FALSE(usage->freeBytes.has_value());
  // Uploads under the default quotas want only the free space, which a database cannot tell:
  // they must not cost a sum over every drop.
  const auto unsummed = store().Usage({.storedBytes = false});
  ASSERT_TRUE(unsummed.has_value());
  EXPECT_EQ(unsummed->storedBytes, 0u);
}

TEST_F(PostgresStoreTest, ServersStartingAtOnceMigrateTheSchemaOnce) {
  const std::string uri = cluster_.CreateDatabase("fresh");
  std::vector<std::unique_ptr<PostgresStore>> stores;
  // Constructing does not connect, so all six stores first meet the empty database in Prepare,
  // together.
  for (int i = 0; i < 6; ++i) stores.push_back(std::make_unique<PostgresStore>(Options(uri)));
  std::barrier start(static_cast<std::ptrdiff_t>(stores.size()));
  {
    std::vector<std::jthread> starting;
    for (auto& s : stores) {
      starting.emplace_back([&start, &s] {
        start.arrive_and_wait();
        const auto ready = s->Prepare();
        EXPECT_TRUE(ready.has_value()) << ready.error().message;
      });
    }
  }
  // Each version appears once: a migration run by two servers would add a duplicate row or make
  // one Prepare fail.
  EXPECT_EQ(cluster_.Query("SELECT string_agg(version::text, ',') FROM korvel_schema", "fresh"),
            "1,2,3");
}

TEST_F(PostgresStoreTest, ADatabaseDownAnswersUnavailableAtOnceAndServesAgainWhenBack) {
  const std::string before = Put(std::string(3 * kChunk, 'k'));
  ASSERT_TRUE(cluster_.Stop());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(KindOf(store().Take(before, {})), StorageErrorKind::kUnavailable);
    EXPECT_EQ(KindOf(store().Stat(before)), StorageErrorKind::kUnavailable);
    auto writer = store().Create(NewDropId(), {});
    // Create succeeds with the database down, since a writer takes no connection until it has
    // something to send. The failure surfaces in Publish.
    ASSERT_TRUE(writer.has_value());
    EXPECT_EQ(KindOf((*writer)->Publish()), StorageErrorKind::kUnavailable);
    EXPECT_EQ(KindOf(store().Sweep(system_clock::now(), 1h, [](const SweptEntry&) {})),
              StorageErrorKind::kUnavailable);
  }
  // Twelve calls share these ten seconds, so a call that sat out a long connect timeout would
  // break the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(cluster_.Start());
  EXPECT_TRUE(testing::Eventually([&] { return store().Stat(before).has_value(); }));
  EXPECT_EQ(Get(before), std::string(3 * kChunk, 'k'));
}

TEST_F(PostgresStoreTest, AfterTheDatabaseRestartsNoCallMeetsADeadPooledConnection) {
  // Several sessions pooled, as a busy server has them.
  {
    // Eight lookups at once need several connections at the same time, which the pool then keeps.
    // Run one after another, they could all share one.
    std::barrier start(8);
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        EXPECT_EQ(KindOf(store().Stat(NewDropId())), StorageErrorKind::kNotFound);
      });
    }
  }
  const std::string before = Put(std::string(3 * kChunk, 'r'));
  ASSERT_TRUE(cluster_.Stop());
  ASSERT_TRUE(cluster_.Start());
  // Made without any retry in the test: the very first call after the restart must get past the
  // dead sessions by itself.
  EXPECT_EQ(Get(before), std::string(3 * kChunk, 'r'));
  // Twenty rounds, alternating 5 and 48 bytes, use the pool more often than there were callers to
  // fill it, so a stale session left in it would be met.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string bytes(i % 2 == 0 ? 5 : 3 * kChunk, 'b');
    EXPECT_EQ(Get(Put(bytes)), bytes);
  }
}

// Ends the session of the one statement the store has waiting on `table`, which `lock` holds.
void EndTheWaitingSession(testing::PostgresCluster& cluster, PGconn* lock) {
  EXPECT_TRUE(testing::Eventually([&] {
    return cluster.Query(
               "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
               " WHERE wait_event_type = 'Lock' AND application_name = 'korvel'") == "t";
  }));
  EXPECT_TRUE(PgRun(lock, "ROLLBACK", "unlock"));
}

TEST_F(PostgresStoreTest, AStatementWhosePooledSessionDiesRunsOnceMoreOnAFreshOne) {
  const auto lock = PgConnect(cluster_.Uri());
  ASSERT_TRUE(lock.has_value());
  for (const std::size_t size : {std::size_t{5}, 3 * kChunk}) {
    SCOPED_TRACE(size);
    const std::string id = Put(std::string(size, 'd'));
    // A look and a claim, each stuck behind a lock until its session is ended under it.
    for (const bool claim : {false, true}) {
      // LOCK TABLE without a mode takes the strongest lock, which blocks plain reads too, so Stat
      // waits as well as Take.
      ASSERT_TRUE(PgRun(lock->get(), "BEGIN; LOCK TABLE korvel_drops", "lock"));
      // Starts out as a success holding an empty string, so a successful Stat, which assigns
      // nothing, passes the check below.
      StorageResult<std::string> got;
      {
        // The inner scope joins this thread before `got` is read.
        const std::jthread call([&] {
          if (claim) {
            got = Get(id);
          } else if (const auto looked = store().Stat(id); !looked) {
            got = std::unexpected(looked.error());
          }
        });
        EndTheWaitingSession(cluster_, lock->get());
      }
      ASSERT_TRUE(got.has_value()) << got.error().message;
      if (claim) {
        // The claim was ended while still waiting for its lock, so it had changed nothing and
        // running it again cannot lose the drop.
        EXPECT_EQ(*got, std::string(size, 'd'));
      }
    }
  }
  EXPECT_EQ(Rows(), "0/0");
}

TEST_F(PostgresStoreTest, SlowUploadsHoldNoConnectionAndStayInvisibleUntilPublished) {
  PostgresStoreOptions options = Options(cluster_.Uri());
  // Two connections for five unfinished uploads: if a writer kept one between statements, the
  // third sender would find none and fail after 200 ms.
  options.pool = {.maxConnections = 2, .waitForIdle = 200ms};
  PostgresStore narrow(options);
  constexpr int kSenders = 5;
  std::vector<std::string> ids;
  std::vector<std::unique_ptr<DropWriter>> senders;
  for (int i = 0; i < kSenders; ++i) {
    ids.push_back(NewDropId());
    auto writer = narrow.Create(ids.back(), {});
    ASSERT_TRUE(writer.has_value());
    // Three chunks staged, and the sender gone quiet.
    ASSERT_TRUE((*writer)->Write(std::string(3 * kChunk + 1, static_cast<char>('a' + i))));
    senders.push_back(std::move(*writer));
  }
  // Counts sessions running a statement or sitting in an open transaction; a quiet sender must
  // cause neither.
  EXPECT_EQ(cluster_.Query("SELECT count(*) FROM pg_stat_activity"
                           " WHERE application_name = 'korvel' AND state <> 'idle'"),
            "0");
  for (const std::string& id : ids) {
    EXPECT_EQ(KindOf(narrow.Stat(id)), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(narrow.Take(id, {})), StorageErrorKind::kNotFound);
  }
  // Staged bytes do not count as stored until they are published.
  EXPECT_EQ(narrow.Usage({})->storedBytes, 0u);
  EXPECT_EQ(GetFrom(narrow, PutInto(narrow, "meanwhile")), "meanwhile");
  for (int i = 0; i < kSenders; ++i) {
    // 49 + 16 makes 65 bytes, four full chunks and one byte, so the upload resumes after the pause
    // and still ends in a partial chunk.
    ASSERT_TRUE(senders[i]->Write(std::string(kChunk, static_cast<char>('a' + i))));
    ASSERT_TRUE(senders[i]->Publish());
    EXPECT_EQ(GetFrom(narrow, ids[i]), std::string(4 * kChunk + 1, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(Rows(), "0/0");
}

TEST_F(PostgresStoreTest, AnUploadLeftStagingIsSweptOnceStaleAndOneStillMovingIsNot) {
  const std::string left = NewDropId();
  {
    auto writer = store().Create(left, {});
    ASSERT_TRUE((*writer)->Write(std::string(3 * kChunk, 'l')));
    // The server vanishes: nothing gets to discard what it staged.
    ASSERT_TRUE(cluster_.Stop());
  }
  ASSERT_TRUE(cluster_.Start());
  ASSERT_TRUE(testing::Eventually([&] { return store().Usage({}).has_value(); }));
  // Of the 48 bytes written only two chunks were sent; the third was still held by the writer and
  // died with it.
  EXPECT_EQ(Rows(), "1/2");
  const std::string moving = NewDropId();
  auto writer = store().Create(moving, {});
  ASSERT_TRUE((*writer)->Write(std::string(3 * kChunk, 'm')));
  Advance(2h);
  // Sends the held third chunk, and that statement marks the upload as moving at the new time.
  // Without it this upload would be two hours stale, like the other.
  ASSERT_TRUE((*writer)->Write(std::string(kChunk, 'm')));
  std::vector<SweptEntry> reported;
  ASSERT_TRUE(
      store().Sweep(Now(), 1h, [&](const SweptEntry& entry) { reported.push_back(entry); }));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].name, left);
  EXPECT_TRUE(reported[0].unfinished);
  ASSERT_TRUE((*writer)->Publish());
  // The upload began two hours ago by the clock and the retention is one, so this read works only
  // if a drop's age does not count from Create.
  EXPECT_EQ(Get(moving), std::string(4 * kChunk, 'm'));
  EXPECT_EQ(Rows(), "0/0");
}

TEST_F(PostgresStoreTest, HowADropIsClaimedFollowsHowItWasStoredNotTheTakersChunkSize) {
  // A second server on the same database with 64-byte chunks, against 16 for the fixture's store.
  PostgresStore wide(Options(cluster_.Uri(), 4 * kChunk));
  struct Case {
    PostgresStore* from;
    PostgresStore* to;
    std::size_t size;
  };
  // 48 bytes from the narrow store are three chunks though they would fit in one of the taker's.
  // The same 48 from the wide store are one chunk, larger than the taker's own size. 129 bytes
  // from the wide store are 64 + 64 + 1.
  for (const Case& c : {Case{&store(), &wide, 3 * kChunk}, Case{&store(), &wide, kChunk + 1},
                        Case{&wide, &store(), 3 * kChunk}, Case{&wide, &store(), 8 * kChunk + 1},
                        Case{&store(), &wide, 0}}) {
    SCOPED_TRACE(std::to_string(c.size) +
                 (c.from == &wide ? " wide to narrow" : " narrow to wide"));
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    const std::string id = PutInto(*c.from, bytes);
    EXPECT_EQ(GetFrom(*c.to, id), bytes);
    EXPECT_EQ(KindOf(GetFrom(*c.from, id)), StorageErrorKind::kNotFound);
    EXPECT_EQ(Rows(), "0/0");
  }
}

TEST_F(PostgresStoreTest, TheClaimTokenIsCheckedInsideTheClaimStatement) {
  const std::string token(32, 't');
  const std::string right = testing::ClaimText(token);
  const std::string hash = testing::Sha256Of(token);
  struct Case {
    std::optional<std::string> presented;
    bool hashed;
    bool served;
  };
  // With a hash stored, only the matching token is served; a missing, wrong or malformed one is
  // refused. Without a hash a token is not needed, and a wrong one does no harm.
  const Case cases[] = {
      {std::nullopt, true, false},  {testing::ClaimText(std::string(32, 'w')), true, false},
      {"not a token", true, false}, {right, true, true},
      {std::nullopt, false, true},  {testing::ClaimText(std::string(32, 'w')), false, true},
  };
  for (const std::size_t size : {std::size_t{3}, 4 * kChunk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(size) + " " + c.presented.value_or("(none)"));
      const std::string id = Put(std::string(size, 'c'), c.hashed ? hash : "");
      const ClaimCheck check = ClaimTokenCheck(c.presented);
      if (c.served) {
        EXPECT_EQ(Get(id, check), std::string(size, 'c'));
      } else {
        EXPECT_EQ(KindOf(store().Take(id, check)), StorageErrorKind::kRefused);
        // The right token still works after the refusal, so the failed claim neither deleted nor
        // marked the drop.
        EXPECT_EQ(Get(id, ClaimTokenCheck(right)), std::string(size, 'c'));
      }
      EXPECT_EQ(KindOf(store().Take(id, ClaimTokenCheck(right))), StorageErrorKind::kNotFound);
    }
  }
  EXPECT_EQ(Rows(), "0/0");
}

TEST_F(PostgresStoreTest, ASmallDropWithItsTokenIsTakenInOneStatement) {
  const std::string uri = cluster_.CreateDatabase("counted");
  // The setting applies to sessions opened later, so it must come before the store's first call,
  // which is when it connects. Having its own database keeps the other sessions' statements out of
  // the count.
  cluster_.Query("ALTER DATABASE counted SET log_statement = 'all'");
  PostgresStore counted(Options(uri));
  const std::string token(32, 'o');
  const std::string id = PutInto(counted, "small", {.claimHash = testing::Sha256Of(token)});
  // Counts the log lines PostgreSQL writes for statements run with bound parameters. Searching on
  // from `at + 1` avoids finding the same line again.
  const auto statements = [&] {
    const std::string log = cluster_.Log();
    std::size_t n = 0;
    for (auto at = log.find("execute <unnamed>"); at != std::string::npos;
         at = log.find("execute <unnamed>", at + 1)) {
      ++n;
    }
    return n;
  };
  // Taken after the upload, so the migrations and the insert are not counted.
  const std::size_t before = statements();
  EXPECT_EQ(GetFrom(counted, id, ClaimTokenCheck(testing::ClaimText(token))), "small");
  EXPECT_EQ(statements() - before, 1u);
}

TEST_F(PostgresStoreTest,
       SessionsBoundTheirStatementsAndIdleTransactionsUnlessTheUriSaysOtherwise) {
  // Returns the error's text in place of the settings when the query fails, so the failed
  // comparison shows the reason.
  const auto show = [](PGconn* connection) {
    const auto shown = PgExec(connection,
                              "SELECT current_setting('statement_timeout') || ' ' ||"
                              " current_setting('idle_in_transaction_session_timeout')",
                              {}, "show");
    return shown ? std::string(shown->Bytes(0, 0)) : shown.error().message;
  };
  const auto plain = PgConnect(cluster_.Uri());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(show(plain->get()), "10s 10s");
  // Percent-encoded form of `-c statement_timeout=3s -c idle_in_transaction_session_timeout=4s`,
  // as a URI parameter may not hold raw spaces or a second bare equals sign.
  const auto own = PgConnect(cluster_.Uri() +
                             "?options=-c%20statement_timeout%3D3s"
                             "%20-c%20idle_in_transaction_session_timeout%3D4s");
  ASSERT_TRUE(own.has_value()) << own.error().message;
  EXPECT_EQ(show(own->get()), "3s 4s");
}

TEST_F(PostgresStoreTest, ABigintFieldThatIsNotThereIsAnErrorNotARead) {
  const auto connection = PgConnect(cluster_.Uri());
  ASSERT_TRUE(connection.has_value());
  const auto result =
      PgExec(connection->get(), "SELECT 7::bigint, NULL::bigint, 7::integer", {}, "fields");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Int64(0, 0), 7);
  // In order: a NULL, an integer of four bytes where eight are expected, a column past the last, a
  // row past the last, and a negative row.
  const std::pair<int, int> missing[] = {{0, 1}, {0, 2}, {0, 3}, {1, 0}, {-1, 0}};
  for (const auto& [row, column] : missing) {
    SCOPED_TRACE(std::to_string(row) + "," + std::to_string(column));
    const auto field = result->Int64(row, column);
    ASSERT_FALSE(field.has_value());
    EXPECT_EQ(field.error().kind, StorageErrorKind::kIo);
  }
}

TEST_F(PostgresStoreTest, ASweepWithoutAReportStillSweeps) {
  Put("expiring");
  Put(std::string(3 * kChunk, 'e'));
  // The empty report must be tolerated, not called. Passing a time two hours ahead makes both
  // drops stale without moving the clock.
  ASSERT_TRUE(store().Sweep(Now() + 2h, 1h, {}));
  EXPECT_EQ(Rows(), "0/0");
}

// A database left by an earlier version of the schema, with a drop of two chunks in it: brought up
// to date, its drop is served as before, kept for the retention and revocable by nobody.
TEST_F(PostgresStoreTest, ADatabaseOfAnEarlierSchemaIsUpgradedAndItsDropsServed) {
  constexpr const char* kUndoThird =
      "DROP INDEX korvel_drops_expires;"
      "ALTER TABLE korvel_drops DROP COLUMN revoke_hash, DROP COLUMN expires;";
  // Leaves 'staging' out of the allowed states, so a store that skipped this migration could not
  // stage a larger upload.
  constexpr const char* kUndoSecond =
      "DROP INDEX korvel_drops_staging;"
      "ALTER TABLE korvel_drops DROP CONSTRAINT korvel_drops_state_check;"
      "ALTER TABLE korvel_drops ADD CONSTRAINT korvel_drops_state_check"
      " CHECK (state IN ('stored', 'claimed'));";
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::string name = "upgraded" + std::to_string(version);
    const std::string uri = cluster_.CreateDatabase(name);
    {
      PostgresStore first(Options(uri));
      ASSERT_TRUE(first.Prepare());
    }
    const std::string id = NewDropId();
    // Undoes migrations newest first: version 2 loses only the third, version 1 the third and the
    // second. The drop is then inserted by hand with the columns the older schema had, as chunks
    // 'abc' and 'de', which add up to its size of 5.
    cluster_.Query("DELETE FROM korvel_schema WHERE version > " + std::to_string(version) + ";" +
                       kUndoThird + (version < 2 ? kUndoSecond : "") +
                       "INSERT INTO korvel_drops (id, state, size, created) VALUES ('" + id +
                       "', 'stored', 5, now());"
                       "INSERT INTO korvel_chunks VALUES ('" +
                       id + "', 0, 'abc'), ('" + id + "', 1, 'de')",
                   name);
    // With 64-byte chunks this store would have kept the 5 bytes as one chunk; the drop has two,
    // so it must be claimed by what is stored.
    PostgresStore upgraded(Options(uri, 64));
    ASSERT_TRUE(upgraded.Prepare());
    EXPECT_EQ(cluster_.Query("SELECT string_agg(version::text, ',') FROM korvel_schema", name),
              "1,2,3");
    EXPECT_FALSE(upgraded.Stat(id)->expires);
    EXPECT_EQ(KindOf(upgraded.Revoke(id, std::string(32, 'r'))), StorageErrorKind::kRefused);
    EXPECT_EQ(GetFrom(upgraded, id), "abcde");
    // 193 bytes take four chunks of 64, so this upload passes through the 'staging' state that the
    // upgrade has to allow.
    const std::string large(3 * 64 + 1, 'u');
    EXPECT_EQ(GetFrom(upgraded, PutInto(upgraded, large)), large);
  }
}

TEST_F(PostgresStoreTest, ADropPastItsOwnExpiryIsNeverServedAndTheSweepRemovesIt) {
  std::vector<std::string> shortLived = {
      Put("a", {.claimHash = {}, .lifetime = 10min}),
      Put(std::string(3 * kChunk, 'b'), {.claimHash = {}, .lifetime = 10min})};
  std::sort(shortLived.begin(), shortLived.end());
  const std::string kept = Put("kept");
  const auto looked = store().Stat(shortLived[0]);
  ASSERT_TRUE(looked.has_value());
  ASSERT_TRUE(looked->expires);
  EXPECT_EQ(*looked->expires - looked->created, 10min);
  EXPECT_FALSE(store().Stat(kept)->expires);

  std::vector<std::string> reported;
  const SweepReport report = [&](const SweptEntry& entry) { reported.push_back(entry.name); };
  // One second short of the ten minutes: the sweep must leave both drops, and they are still
  // served.
  Advance(10min - 1s);
  ASSERT_TRUE(store().Sweep(Now(), 1h, report));
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(store().Peek(shortLived[1]).has_value());

  // Lands exactly on the expiry, which already counts as past, for lookups and for the sweep
  // alike.
  Advance(1s);
  for (const std::string& id : shortLived) {
    EXPECT_EQ(KindOf(store().Stat(id)), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store().Peek(id)), StorageErrorKind::kNotFound);
    EXPECT_EQ(KindOf(store().Take(id, {})), StorageErrorKind::kNotFound);
    // Not found comes before refused: an expired drop answers as if absent, whatever hash is
    // presented.
    EXPECT_EQ(KindOf(store().Revoke(id, std::string(32, 'r'))), StorageErrorKind::kNotFound);
  }
  ASSERT_TRUE(store().Sweep(Now(), 1h, report));
  EXPECT_EQ(reported, shortLived);
  EXPECT_EQ(Get(kept), "kept");
  EXPECT_EQ(Rows(), "0/0");
}

TEST_F(PostgresStoreTest, RevokeRemovesADropOnlyForTheTokenItWasStoredWith) {
  // Raw bytes, as for the claim hash: a zero byte and bytes that are not UTF-8 among them.
  std::string hash(32, '\0');
  for (std::size_t i = 1; i < hash.size(); ++i) hash[i] = static_cast<char>(0x90 + i);
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no drop at all
    std::string presented;
    StorageErrorKind answer;  // kIo stands for success, as KindOf says
  };
  const Case cases[] = {
      {"its token", hash, hash, StorageErrorKind::kIo},
      {"another token", hash, std::string(32, 'x'), StorageErrorKind::kRefused},
      {"no token", hash, "", StorageErrorKind::kRefused},
      {"a drop kept without a revoke hash", "", hash, StorageErrorKind::kRefused},
      {"a drop kept without one, no token", "", "", StorageErrorKind::kRefused},
      {"no drop", std::nullopt, hash, StorageErrorKind::kNotFound},
  };
  for (const std::size_t size : {std::size_t{3}, 4 * kChunk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      const std::string id =
          c.stored ? Put(std::string(size, 'v'), {.claimHash = {}, .revokeHash = *c.stored})
                   : NewDropId();
      EXPECT_EQ(KindOf(store().Revoke(id, c.presented)), c.answer);
      if (c.answer == StorageErrorKind::kRefused) {
        // After a refusal the drop is still whole; reading it also consumes it, so the checks
        // below hold for every case.
        EXPECT_EQ(Get(id), std::string(size, 'v'));
      }
      EXPECT_EQ(KindOf(store().Take(id, {})), StorageErrorKind::kNotFound);
      EXPECT_EQ(Rows(), "0/0");
    }
  }
  EXPECT_EQ(KindOf(store().Revoke("not-a-drop-id", hash)), StorageErrorKind::kNotFound);
}

TEST_F(PostgresStoreTest, OfARevokeAndATakeOfOneDropExactlyOneWins) {
  const std::string hash(32, 'r');
  for (const std::size_t size : {5UL, 4 * kChunk}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 20; ++round) {
      const std::string id = Put(std::string(size, 'w'), {.claimHash = {}, .revokeHash = hash});
      std::barrier start(2);
      bool taken = false;
      bool revoked = false;
      {
        // The outer thread is the second party at the barrier. The scope joins the taker, so
        // `taken` is read only once it has been written.
        const std::jthread taker([&] {
          start.arrive_and_wait();
          const auto got = Get(id);
          taken = got.has_value() && *got == std::string(size, 'w');
        });
        start.arrive_and_wait();
        const auto answer = store().Revoke(id, hash);
        // The loser must see a missing drop; a refusal or a database error here would mean the two
        // statements got in each other's way.
        EXPECT_TRUE(answer || answer.error().kind == StorageErrorKind::kNotFound);
        revoked = answer.has_value();
      }
      // Fails if both won and also if neither did, in which case the drop would have been lost.
      EXPECT_NE(taken, revoked) << round;
    }
  }
  EXPECT_EQ(Rows(), "0/0");
}

// Stands outside the fixture, as it needs no cluster: the port is one nobody listens on, so the
// connection is refused.
TEST(PostgresStoreUnreachable, ANonListeningPortIsUnavailable) {
  PostgresStore store(
      {.uri = "postgresql://korvel@127.0.0.1:" + std::to_string(testing::FreePort()) + "/none",
       .retention = 1h});
  const auto ready = store.Prepare();
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().kind, StorageErrorKind::kUnavailable);
  EXPECT_NE(ready.error().message.find("connect to the database"), std::string::npos);
}

}  // namespace
}  // namespace korvel::server
