/*
 * Keeps drops in PostgreSQL as one row in korvel_drops and numbered chunks in korvel_chunks, and
 * hands each drop out once. Create returns a writer that sends a small drop in one statement and a
 * larger one chunk by chunk inside a transaction. Take claims the row and returns a reader that
 * starts with chunk 0 and fetches later chunks as they are needed. Stat, Take and Sweep measure
 * age from the `created` column, and Sweep also clears claimed rows that were left behind.
 * Connections are borrowed from the store's pool, so writers and readers must not outlive the
 * store.
 */
#include "server/postgres_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/hex.hpp"
#include "server/drop_id.hpp"

namespace korvel::server {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

// Times travel as microseconds since the epoch, in text.
#define KORVEL_TIME(n) "(timestamptz 'epoch' + $" #n "::bigint * interval '1 microsecond')"
// RecordOf reads these columns by position, and the claims add the data of chunk 0 after them as
// column 3. The bigint cast matters because PgResult::Int64 reads eight binary bytes.
#define KORVEL_RECORD "size, (extract(epoch FROM created) * 1000000)::bigint, claim_hash"

// One statement stores both rows, so the drop appears with its data or not at all, with no
// explicit transaction.
constexpr const char* kInsertWhole =
    "WITH new_drop AS (INSERT INTO korvel_drops (id, state, size, created, claim_hash)"
    " VALUES ($1, 'stored', $2::bigint, " KORVEL_TIME(3) ", $4))"
    " INSERT INTO korvel_chunks (drop_id, seq, data) VALUES ($1, 0, $5::bytea)";
// A drop's row, before its chunks (or alone, for an empty drop).
constexpr const char* kInsertHeader =
    "INSERT INTO korvel_drops (id, state, size, created, claim_hash)"
    " VALUES ($1, 'stored', 0, " KORVEL_TIME(2) ", $3)";
constexpr const char* kInsertChunk =
    "INSERT INTO korvel_chunks (drop_id, seq, data) VALUES ($1, $2::integer, $3::bytea)";
// kInsertHeader stored size 0 and the time of the first flush. This sets the final values in the
// same transaction, so other connections never see the provisional ones.
constexpr const char* kFinishHeader =
    "UPDATE korvel_drops SET size = $2::bigint, created = " KORVEL_TIME(3) " WHERE id = $1";
constexpr const char* kLook = "SELECT " KORVEL_RECORD
                              " FROM korvel_drops"
                              " WHERE id = $1 AND state = 'stored' AND created >= " KORVEL_TIME(2);
// The claims: only one transaction can delete or mark the row, the others find it gone.
constexpr const char* kClaimWhole =
    "DELETE FROM korvel_drops WHERE id = $1 AND state = 'stored' AND created >= " KORVEL_TIME(
        2) " AND size <= $3::bigint RETURNING " KORVEL_RECORD
           ", (SELECT data FROM korvel_chunks WHERE drop_id = $1 AND seq = 0)";
// Marks the row where kClaimWhole deletes it, since the reader still has to find the later chunks.
// It has no size limit, so it also settles whether a drop that kClaimWhole passed over exists at
// all.
constexpr const char* kClaimChunked =
    "UPDATE korvel_drops SET state = 'claimed', claimed = " KORVEL_TIME(3)
    " WHERE id = $1 AND state = 'stored' AND created >= " KORVEL_TIME(2) " RETURNING " KORVEL_RECORD
    ", (SELECT data FROM korvel_chunks WHERE drop_id = $1 AND seq = 0)";
constexpr const char* kReadChunk =
    "SELECT data FROM korvel_chunks WHERE drop_id = $1 AND seq = $2::integer";
constexpr const char* kRemove = "DELETE FROM korvel_drops WHERE id = $1";
// DELETE cannot order what it returns, so the outer SELECT sorts the IDs.
constexpr const char* kSweepStored =
    "WITH gone AS (DELETE FROM korvel_drops WHERE state = 'stored' AND created < " KORVEL_TIME(
        1) " RETURNING id) SELECT id FROM gone ORDER BY id";
constexpr const char* kSweepClaimed =
    "DELETE FROM korvel_drops WHERE state = 'claimed' AND claimed < " KORVEL_TIME(1);
// A sum over no rows is null, which coalesce turns into 0. A sum of bigints is numeric in
// PostgreSQL, hence the cast back to the eight bytes Int64 expects.
constexpr const char* kStoredBytes =
    "SELECT coalesce(sum(size), 0)::bigint FROM korvel_drops WHERE state = 'stored'";

#undef KORVEL_TIME
#undef KORVEL_RECORD

// A claimed drop still streaming is left alone at least this long, whatever the retention.
constexpr std::chrono::hours kClaimedKeptFor{1};

// Far enough either way for any retention, near enough for the database's timestamps.
constexpr std::int64_t kTimeLimitUs = 100'000'000'000'000'000;

// Gives the time `back` before `at`, as text for KORVEL_TIME: 5 s after the epoch with 2 s back
// gives "3000000". The span is clamped before the subtraction and the result after it, so an
// extreme retention ends at the limit instead of overflowing.
std::string MicrosText(system_clock::time_point at, std::chrono::nanoseconds back) {
  const auto nowUs = std::chrono::duration_cast<microseconds>(at.time_since_epoch()).count();
  const auto backUs = std::chrono::duration_cast<microseconds>(back).count();
  const std::int64_t clampedBack = std::clamp<std::int64_t>(backUs, -kTimeLimitUs, kTimeLimitUs);
  return std::to_string(std::clamp<std::int64_t>(nowUs - clampedBack, -kTimeLimitUs, kTimeLimitUs));
}

// A claim hash is raw bytes, which a text column cannot hold (a zero byte, or any that is not
// UTF-8, is refused): the column keeps them as lowercase hex.
std::string ClaimHashText(std::string_view hash) {
  // Two digits per byte: the bytes 0x0a 0xff become "0aff".
  std::string text;
  text.reserve(hash.size() * 2);
  for (const char byte : hash) {
    base::AppendHexByte(text, static_cast<std::uint8_t>(byte), base::HexCase::kLower);
  }
  return text;
}

// The hash back from its column. Text that is not hex is taken as it stands: it can only be a
// hash written raw, which the column took because its bytes happened to be valid text.
std::string ClaimHashOf(std::string_view text) {
  if (text.size() % 2 != 0) return std::string(text);
  std::string hash;
  hash.reserve(text.size() / 2);
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const int high = base::HexValue(text[at]);
    const int low = base::HexValue(text[at + 1]);
    // One character that is not a hex digit returns the whole text unchanged, not the part decoded
    // so far.
    if (high < 0 || low < 0) return std::string(text);
    hash += static_cast<char>(high << 4 | low);
  }
  return hash;
}

// The record from the first three columns of `row`, as KORVEL_RECORD selects them.
DropMetadata RecordOf(const PgResult& result, int row) {
  DropMetadata metadata;
  metadata.size = static_cast<std::uint64_t>(result.Int64(row, 0));
  metadata.created = system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(microseconds(result.Int64(row, 1))));
  metadata.claimHash = ClaimHashOf(result.Bytes(row, 2));
  return metadata;
}

// Stat and Take pass "?" for an ID that fails IsDropId, which keeps the rejected text out of the
// message.
StorageError NotFound(std::string_view id) {
  return {StorageErrorKind::kNotFound, "take " + std::string(id) + ": no such drop"};
}

// Collects pieces in chunk_ and sends them in chunks of chunkSize. A drop that fits in one chunk
// uses no connection until Publish; a longer one opens a transaction at its first Flush and holds
// that connection until it commits or aborts. With a chunkSize of 4, writing 10 bytes sends chunks
// 0 and 1 and keeps 2 bytes, which Commit sends as chunk 2. After a failure, Write and Publish
// keep returning the same error.
class PostgresWriter final : public DropWriter {
 public:
  PostgresWriter(PostgresStore& store, std::string id, std::string claimHash)
      : store_(store),
        id_(std::move(id)),
        claimHash_(std::move(claimHash)),
        claimText_(ClaimHashText(claimHash_)) {}
  // A writer dropped before Publish rolls its transaction back. After a successful Publish no
  // lease is left, so nothing is undone.
  ~PostgresWriter() override { Abort(); }

  StorageResult<void> Write(std::span<const char> piece) override {
    if (failed_) return std::unexpected(*failed_);
    const std::size_t chunkSize = store_.options().chunkSize;
    while (!piece.empty()) {
      // A full chunk goes out only when more follows: a drop of one chunk stays one statement.
      if (chunk_.size() == chunkSize) {
        if (auto flushed = Flush(); !flushed) return Fail(flushed.error());
      }
      if (chunk_.capacity() < chunkSize) chunk_.reserve(chunkSize);
      // Takes what still fits in the chunk. chunkSize must be above zero, or `piece` would never
      // get shorter and the loop would not end.
      const std::size_t take = std::min(piece.size(), chunkSize - chunk_.size());
      chunk_.append(piece.data(), take);
      piece = piece.subspan(take);
      size_ += take;
    }
    return {};
  }

  StorageResult<DropMetadata> Publish() override {
    if (failed_) return std::unexpected(*failed_);
    // The clock is read at publishing, so a slow upload does not use up part of its own retention.
    DropMetadata metadata{
        .size = size_, .created = store_.options().clock(), .claimHash = claimHash_};
    const std::string created = MicrosText(metadata.created, {});
    // A lease is held only after a chunk has been flushed, so its presence tells a chunked drop
    // from one still wholly in memory.
    auto published = lease_ ? Commit(created) : InsertWhole(created);
    if (!published) {
      (void)Fail(published.error());
      return std::unexpected(*failed_);
    }
    chunk_ = std::string();
    return metadata;
  }

  void Abort() override {
    chunk_ = std::string();
    if (!lease_) return;
    // A connection that cannot roll back is closed instead, which rolls back just as well.
    (void)PgRun(lease_->get(), "ROLLBACK", "roll back an upload");
    lease_.reset();
  }

 private:
  // Keeps the error for later calls and rolls back, so that chunks already sent cannot be
  // committed by a later Publish.
  StorageResult<void> Fail(const StorageError& error) {
    failed_ = error;
    Abort();
    return std::unexpected(error);
  }

  StorageResult<void> InsertWhole(const std::string& created) {
    auto lease = store_.pool().Acquire();
    if (!lease) return std::unexpected(lease.error());
    const std::string size = std::to_string(size_);
    // An empty drop gets no chunk row; the size 0 in kInsertHeader is already its final size.
    if (chunk_.empty()) {
      const PgParam params[] = {{id_}, {created}, {claimText_}};
      return Done(PgExec(lease->get(), kInsertHeader, params, "store " + id_));
    }
    const PgParam params[] = {{id_}, {size}, {created}, {claimText_}, {chunk_, true}};
    return Done(PgExec(lease->get(), kInsertWhole, params, "store " + id_));
  }

  // Sends the chunk held, opening the drop's transaction first if this is its first chunk.
  StorageResult<void> Flush() {
    if (!lease_) {
      auto lease = store_.pool().Acquire();
      if (!lease) return std::unexpected(lease.error());
      // Kept in the member because the transaction belongs to this one connection: a chunk sent
      // over another would fall outside it. If a statement below fails, lease_ is still set and
      // Abort can roll back.
      lease_.emplace(std::move(*lease));
      if (auto begun = PgRun(lease_->get(), "BEGIN", "store " + id_); !begun) return begun;
      const std::string created = MicrosText(store_.options().clock(), {});
      const PgParam params[] = {{id_}, {created}, {claimText_}};
      if (auto header = Done(PgExec(lease_->get(), kInsertHeader, params, "store " + id_));
          !header) {
        return header;
      }
    }
    const std::string seq = std::to_string(seq_);
    const PgParam params[] = {{id_}, {seq}, {chunk_, true}};
    if (auto sent = Done(PgExec(lease_->get(), kInsertChunk, params, "store " + id_)); !sent) {
      return sent;
    }
    ++seq_;
    chunk_.clear();
    return {};
  }

  // Write holds the last chunk back, so it is sent here before the size is fixed and the
  // transaction committed. The lease is released only once COMMIT succeeds; on an earlier return
  // it stays for Abort.
  StorageResult<void> Commit(const std::string& created) {
    if (!chunk_.empty()) {
      if (auto flushed = Flush(); !flushed) return flushed;
    }
    const std::string size = std::to_string(size_);
    const PgParam params[] = {{id_}, {size}, {created}};
    if (auto finished = Done(PgExec(lease_->get(), kFinishHeader, params, "store " + id_));
        !finished) {
      return finished;
    }
    if (auto committed = PgRun(lease_->get(), "COMMIT", "store " + id_); !committed) {
      return committed;
    }
    lease_.reset();
    return {};
  }

  // Reduces a statement's outcome to success or its error, for statements that return no rows of
  // interest.
  static StorageResult<void> Done(StorageResult<PgResult> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }

  PostgresStore& store_;
  const std::string id_;
  const std::string claimHash_;
  const std::string claimText_;  // as the column keeps it
  std::string chunk_;
  // Bytes accepted over the whole drop, not just those in chunk_.
  std::uint64_t size_ = 0;
  // Number the next chunk will get.
  int seq_ = 0;
  std::optional<PgLease> lease_;  // while the drop's transaction is open
  std::optional<StorageError> failed_;
};

// Serves a claimed drop from chunk_, which starts out as chunk 0 from the claim itself. Later
// chunks are fetched one at a time, each over a briefly borrowed connection, so a slow client does
// not tie one up. With chunks of 4, a drop of 10 bytes arrives with 4 and needs two fetches.
class PostgresReader final : public DropReader {
 public:
  PostgresReader(PostgresStore& store, std::string id, DropMetadata metadata, std::string first,
                 bool removed)
      : store_(store),
        id_(std::move(id)),
        metadata_(std::move(metadata)),
        chunk_(std::move(first)),
        removed_(removed) {}

  ~PostgresReader() override {
    // kClaimWhole has already deleted the row in this case. Otherwise it is deleted now, whether
    // or not the drop was read to its end.
    if (removed_) return;
    // A failure leaves the claimed rows to the sweep; nobody is served them again.
    if (auto lease = store_.pool().Acquire()) {
      const PgParam params[] = {{id_}};
      (void)PgExec(lease->get(), kRemove, params, "remove " + id_);
    }
  }

  const DropMetadata& Metadata() const override { return metadata_; }

  StorageResult<std::size_t> Read(std::span<char> into) override {
    // The end is decided by the recorded size, not by a missing chunk, so lost data shows as an
    // error and not as a shorter drop. One call returns at most the rest of the current chunk, so
    // callers read on until they get 0.
    if (at_ == chunk_.size()) {
      if (read_ == metadata_.size) return 0;
      if (auto fetched = Fetch(); !fetched) return std::unexpected(fetched.error());
    }
    const std::size_t count = std::min(into.size(), chunk_.size() - at_);
    std::copy_n(chunk_.data() + at_, count, into.data());
    at_ += count;
    read_ += count;
    return count;
  }

  FileRange File() const override { return {}; }

 private:
  StorageResult<void> Fetch() {
    auto lease = store_.pool().Acquire();
    if (!lease) return std::unexpected(lease.error());
    // Raised before use, because chunk 0 came with the claim.
    ++seq_;
    const std::string seq = std::to_string(seq_);
    const PgParam params[] = {{id_}, {seq}};
    const auto result = PgExec(lease->get(), kReadChunk, params, "read " + id_);
    if (!result) return std::unexpected(result.error());
    // An empty chunk is refused as well: it would make Read return 0, which callers take for the
    // end.
    if (result->Rows() != 1 || result->Bytes(0, 0).empty()) {
      return std::unexpected(
          StorageError{StorageErrorKind::kIo, "read " + id_ + ": the drop ended early"});
    }
    // Copied, because the bytes belong to `result` and go with it on return.
    chunk_.assign(result->Bytes(0, 0));
    at_ = 0;
    return {};
  }

  PostgresStore& store_;
  const std::string id_;
  const DropMetadata metadata_;
  std::string chunk_;
  std::size_t at_ = 0;
  // Bytes handed out over all chunks, while at_ is the position in the current one.
  std::uint64_t read_ = 0;
  int seq_ = 0;
  const bool removed_;
};

}  // namespace

// pool_ is built from options_, since the parameter has been moved from by then. The class must
// therefore declare options_ before pool_.
PostgresStore::PostgresStore(PostgresStoreOptions options)
    : options_(std::move(options)), pool_(options_.uri, options_.pool) {}

// Borrows a connection and gives it straight back, so an unreachable database is reported here and
// not by the first request.
StorageResult<void> PostgresStore::Prepare() {
  auto lease = pool_.Acquire();
  if (!lease) return std::unexpected(lease.error());
  return {};
}

// The oldest creation time still served. The queries accept a drop created exactly then, and Sweep
// deletes only what is older than its own cutoff.
std::string PostgresStore::ServableSince() const {
  return MicrosText(options_.clock(), options_.retention);
}

// Only checks the ID; the database is first used by the writer, so an ID already taken shows up
// from Write or Publish.
StorageResult<std::unique_ptr<DropWriter>> PostgresStore::Create(std::string_view id,
                                                                 const DropAttributes& attributes) {
  if (!IsDropId(id)) {
    return std::unexpected(StorageError{StorageErrorKind::kInvalidId, "create: not a drop ID"});
  }
  return std::make_unique<PostgresWriter>(*this, std::string(id), attributes.claimHash);
}

StorageResult<DropMetadata> PostgresStore::Stat(std::string_view id) {
  if (!IsDropId(id)) return std::unexpected(NotFound("?"));
  auto lease = pool_.Acquire();
  if (!lease) return std::unexpected(lease.error());
  const std::string since = ServableSince();
  const PgParam params[] = {{id}, {since}};
  const auto result = PgExec(lease->get(), kLook, params, "look at " + std::string(id));
  if (!result) return std::unexpected(result.error());
  // Unknown, expired and already claimed drops all match no row and get the same answer.
  if (result->Rows() == 0) return std::unexpected(NotFound(id));
  return RecordOf(*result, 0);
}

StorageResult<std::unique_ptr<DropReader>> PostgresStore::Take(std::string_view id,
                                                               const ClaimCheck& check) {
  if (!IsDropId(id)) return std::unexpected(NotFound("?"));
  // The check runs before anything is claimed, so a refused caller leaves the drop in place. Stat
  // has returned its connection before the next Acquire, so one Take never holds two. If another
  // caller claims the drop in between, the claims below match nothing and the answer is kNotFound.
  if (check) {
    const auto metadata = Stat(id);
    if (!metadata) return std::unexpected(metadata.error());
    if (!check(*metadata)) {
      return std::unexpected(
          StorageError{StorageErrorKind::kRefused, "take " + std::string(id) + ": claim refused"});
    }
  }
  auto lease = pool_.Acquire();
  if (!lease) return std::unexpected(lease.error());
  const std::string since = ServableSince();
  const std::string whole = std::to_string(options_.chunkSize);
  const std::string now = MicrosText(options_.clock(), {});
  const std::string what = "take " + std::string(id);
  const PgParam wholeParams[] = {{id}, {since}, {whole}};
  auto claimed = PgExec(lease->get(), kClaimWhole, wholeParams, what);
  bool removed = true;
  // No row can mean that the drop is gone or that it is larger than one chunk, so the second claim
  // decides. With a chunkSize of 4, a drop of 10 bytes is passed over by the first and marked by
  // the second. An error skips the second try and is returned below.
  if (claimed && claimed->Rows() == 0) {
    const PgParam chunkedParams[] = {{id}, {since}, {now}};
    claimed = PgExec(lease->get(), kClaimChunked, chunkedParams, what);
    removed = false;
  }
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->Rows() == 0) return std::unexpected(NotFound(id));
  DropMetadata metadata = RecordOf(*claimed, 0);
  // The data is null when the drop has no chunk 0, as for an empty one.
  std::string first = claimed->IsNull(0, 3) ? std::string() : std::string(claimed->Bytes(0, 3));
  return std::make_unique<PostgresReader>(*this, std::string(id), std::move(metadata),
                                          std::move(first), removed);
}

StorageResult<void> PostgresStore::Sweep(system_clock::time_point now,
                                         std::chrono::nanoseconds retention,
                                         const SweepReport& report) {
  auto lease = pool_.Acquire();
  if (!lease) return std::unexpected(lease.error());
  const std::string before = MicrosText(now, retention);
  const PgParam storedParams[] = {{before}};
  const auto swept = PgExec(lease->get(), kSweepStored, storedParams, "sweep");
  if (!swept) return std::unexpected(swept.error());
  // These rows are already deleted, so they are reported before the second statement, which may
  // still fail.
  for (int row = 0; row < swept->Rows(); ++row) {
    report(SweptEntry{.name = std::string(swept->Bytes(row, 0)), .unfinished = false, .error = {}});
  }
  // With a retention of 10 minutes, claimed rows are still kept for an hour; with 24 hours, they
  // are kept for 24.
  const std::string stale =
      MicrosText(now, std::max<std::chrono::nanoseconds>(retention, kClaimedKeptFor));
  const PgParam claimedParams[] = {{stale}};
  if (const auto cleared = PgExec(lease->get(), kSweepClaimed, claimedParams, "sweep"); !cleared) {
    return std::unexpected(cleared.error());
  }
  return {};
}

// A database holds no room of its own to report, so only the stored bytes cost a look.
StorageResult<StorageUsage> PostgresStore::Usage(UsageWanted wanted) {
  if (!wanted.storedBytes) return StorageUsage{};
  auto lease = pool_.Acquire();
  if (!lease) return std::unexpected(lease.error());
  const auto result = PgExec(lease->get(), kStoredBytes, {}, "measure the stored drops");
  if (!result) return std::unexpected(result.error());
  return StorageUsage{.storedBytes = static_cast<std::uint64_t>(result->Int64(0, 0)),
                      .freeBytes = std::nullopt};
}

}  // namespace korvel::server
