#include "server/store/postgres/postgres_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/hex.hpp"
#include "server/store/drop_id.hpp"

namespace korvel::server {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

// Times travel as microseconds since the epoch, in text.
#define KORVEL_TIME(n) "(timestamptz 'epoch' + $" #n "::bigint * interval '1 microsecond')"
#define KORVEL_RECORD                                                  \
  "size, (extract(epoch FROM created) * 1000000)::bigint, claim_hash," \
  " (extract(epoch FROM expires) * 1000000)::bigint"
// A stored drop may be served: not older than the retention ($since), not past its own expiry.
#define KORVEL_SERVABLE(since, now)                    \
  " AND state = 'stored' AND created >= " KORVEL_TIME( \
      since) " AND (expires IS NULL OR expires > " KORVEL_TIME(now) ")"

constexpr const char* kInsertWhole =
    "WITH new_drop AS (INSERT INTO korvel_drops"
    " (id, state, size, created, claim_hash, revoke_hash, expires)"
    " VALUES ($1, 'stored', $2::bigint, " KORVEL_TIME(3) ", $4, $6, " KORVEL_TIME(7) "))"
    " INSERT INTO korvel_chunks (drop_id, seq, data) VALUES ($1, 0, $5::bytea)";
// An empty drop: its row alone.
constexpr const char* kInsertEmpty =
    "INSERT INTO korvel_drops (id, state, size, created, claim_hash, revoke_hash, expires)"
    " VALUES ($1, 'stored', 0, " KORVEL_TIME(2) ", $3, $4, " KORVEL_TIME(5) ")";
// An upload of several chunks: its row in staging with the first chunk, then each further chunk
// (a chunk that a lost answer makes us send twice is there already), then the publication. The
// staging row's `created` says when the upload last moved, for the sweep.
constexpr const char* kStageFirst =
    "WITH new_drop AS (INSERT INTO korvel_drops (id, state, size, created, claim_hash, revoke_hash)"
    " VALUES ($1, 'staging', 0, " KORVEL_TIME(2) ", $3, $5))"
    " INSERT INTO korvel_chunks (drop_id, seq, data) VALUES ($1, 0, $4::bytea)";
constexpr const char* kStageChunk =
    "WITH chunk AS (INSERT INTO korvel_chunks (drop_id, seq, data)"
    " VALUES ($1, $2::integer, $3::bytea) ON CONFLICT (drop_id, seq) DO NOTHING)"
    " UPDATE korvel_drops SET created = " KORVEL_TIME(4) " WHERE id = $1 AND state = 'staging'";
// Finds the drop already published when a lost answer makes us publish twice.
constexpr const char* kPublish =
    "UPDATE korvel_drops SET state = 'stored', size = $2::bigint, created = " KORVEL_TIME(
        3) ", expires = " KORVEL_TIME(4) " WHERE id = $1 AND state IN ('staging', 'stored')"
    " RETURNING id";
constexpr const char* kDiscard = "DELETE FROM korvel_drops WHERE id = $1 AND state = 'staging'";
constexpr const char* kLook =
    "SELECT " KORVEL_RECORD " FROM korvel_drops WHERE id = $1" KORVEL_SERVABLE(2, 3);
// The same with the first byte of the drop, which tells its format (NULL for an empty drop).
constexpr const char* kPeek =
    "SELECT " KORVEL_RECORD
    ", (SELECT substring(data FROM 1 FOR 1) FROM korvel_chunks WHERE drop_id = $1 AND seq = 0)"
    " FROM korvel_drops WHERE id = $1" KORVEL_SERVABLE(2, 3);
// The claim, in one statement that only one transaction can win: a drop kept in one chunk (or
// none) is deleted outright, its bytes returned; a larger one is marked 'claimed' and streamed
// chunk by chunk. Which, is decided by the chunks stored. $4 is the claim hash presented (as
// the column keeps it), or NULL when the caller checked the drop itself: a drop with another
// hash is left alone and comes back as 'refused'. All three parts see the drop as the
// statement began, and its first chunk too, which the deletion removes only at its end.
// clang-format off
#define KORVEL_CLAIMABLE(several)                                                    \
  " WHERE id = $1" KORVEL_SERVABLE(2, 3)                                            \
  " AND ($4::text IS NULL OR claim_hash IN ('', $4))"                                \
  " AND " several " EXISTS (SELECT FROM korvel_chunks WHERE drop_id = $1 AND seq = 1)"
#define KORVEL_FIRST_CHUNK "(SELECT data FROM korvel_chunks WHERE drop_id = $1 AND seq = 0)"
constexpr const char* kClaim =
    "WITH whole AS (DELETE FROM korvel_drops" KORVEL_CLAIMABLE("NOT")
    " RETURNING " KORVEL_RECORD ", 'whole'::text),"
    " chunked AS (UPDATE korvel_drops SET state = 'claimed', claimed = " KORVEL_TIME(3)
    KORVEL_CLAIMABLE("") " RETURNING " KORVEL_RECORD ", 'chunked'::text)"
    " SELECT *, " KORVEL_FIRST_CHUNK " FROM whole"
    " UNION ALL SELECT *, " KORVEL_FIRST_CHUNK " FROM chunked"
    " UNION ALL SELECT " KORVEL_RECORD ", 'refused', NULL FROM korvel_drops"
    " WHERE id = $1" KORVEL_SERVABLE(2, 3) " AND claim_hash NOT IN ('', $4)";
// The revoke, in one statement as the claim: the drop goes when $4, the presented token's hash,
// is its revoke hash; a drop kept without one, or with another, stays and comes back 'refused'.
constexpr const char* kRevoke =
    "WITH gone AS (DELETE FROM korvel_drops WHERE id = $1" KORVEL_SERVABLE(2, 3)
    " AND revoke_hash <> '' AND revoke_hash = $4 RETURNING 'revoked'::text)"
    " SELECT * FROM gone"
    " UNION ALL SELECT 'refused' FROM korvel_drops WHERE id = $1" KORVEL_SERVABLE(2, 3)
    " AND (revoke_hash = '' OR revoke_hash <> $4)";
// clang-format on
constexpr const char* kReadChunk =
    "SELECT data FROM korvel_chunks WHERE drop_id = $1 AND seq = $2::integer";
constexpr const char* kRemove = "DELETE FROM korvel_drops WHERE id = $1";
constexpr const char* kSweepStored =
    "WITH gone AS (DELETE FROM korvel_drops WHERE state = 'stored' AND (created < " KORVEL_TIME(
        1) " OR expires <= " KORVEL_TIME(2) ") RETURNING id) SELECT id FROM gone ORDER BY id";
constexpr const char* kSweepStaging =
    "WITH gone AS (DELETE FROM korvel_drops WHERE state = 'staging' AND created < " KORVEL_TIME(
        1) " RETURNING id) SELECT id FROM gone ORDER BY id";
constexpr const char* kSweepClaimed =
    "DELETE FROM korvel_drops WHERE state = 'claimed' AND claimed < " KORVEL_TIME(1);
constexpr const char* kStoredBytes =
    "SELECT coalesce(sum(size), 0)::bigint FROM korvel_drops WHERE state = 'stored'";

#undef KORVEL_FIRST_CHUNK
#undef KORVEL_CLAIMABLE
#undef KORVEL_SERVABLE
#undef KORVEL_TIME
#undef KORVEL_RECORD

// A claimed drop still streaming, and an upload still staging its chunks, are left alone at
// least this long since they last moved, whatever the retention.
constexpr std::chrono::hours kInFlightKeptFor{1};

// Far enough either way for any retention, near enough for the database's timestamps.
constexpr std::int64_t kTimeLimitUs = 100'000'000'000'000'000;

std::string MicrosText(system_clock::time_point at, std::chrono::nanoseconds back) {
  const auto nowUs = std::chrono::duration_cast<microseconds>(at.time_since_epoch()).count();
  const auto backUs = std::chrono::duration_cast<microseconds>(back).count();
  const std::int64_t clampedBack = std::clamp<std::int64_t>(backUs, -kTimeLimitUs, kTimeLimitUs);
  return std::to_string(std::clamp<std::int64_t>(nowUs - clampedBack, -kTimeLimitUs, kTimeLimitUs));
}

// A claim or revoke hash is raw bytes, which a text column cannot hold (a zero byte, or any that
// is not UTF-8, is refused): the column keeps them as lowercase hex.
std::string HashText(std::string_view hash) {
  std::string text;
  text.reserve(hash.size() * 2);
  for (const char byte : hash) {
    base::AppendHexByte(text, static_cast<std::uint8_t>(byte), base::HexCase::kLower);
  }
  return text;
}

// The hash back from its column. Text that is not hex is taken as it stands: it can only be a
// hash written raw, which the column took because its bytes happened to be valid text.
std::string HashOf(std::string_view text) {
  if (text.size() % 2 != 0) return std::string(text);
  std::string hash;
  hash.reserve(text.size() / 2);
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const int high = base::HexValue(text[at]);
    const int low = base::HexValue(text[at + 1]);
    if (high < 0 || low < 0) return std::string(text);
    hash += static_cast<char>(high << 4 | low);
  }
  return hash;
}

system_clock::time_point TimeOf(std::int64_t micros) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(microseconds(micros)));
}

// The record from the first kRecordColumns columns of `row`, as KORVEL_RECORD selects them.
constexpr int kRecordColumns = 4;
StorageResult<DropMetadata> RecordOf(const PgResult& result, int row) {
  const auto size = result.Int64(row, 0);
  if (!size) return std::unexpected(size.error());
  const auto created = result.Int64(row, 1);
  if (!created) return std::unexpected(created.error());
  DropMetadata metadata{.size = static_cast<std::uint64_t>(*size),
                        .created = TimeOf(*created),
                        .claimHash = HashOf(result.Bytes(row, 2))};
  if (!result.IsNull(row, 3)) {
    const auto expires = result.Int64(row, 3);
    if (!expires) return std::unexpected(expires.error());
    metadata.expires = TimeOf(*expires);
  }
  return metadata;
}

// The text of a nullable time parameter: the drop's own expiry, when it has one.
PgParam TimeParam(const std::optional<std::string>& text) {
  if (!text) return {.value = {}, .binary = false, .null = true};
  return {*text};
}

StorageError NotFound(std::string_view id) {
  return {StorageErrorKind::kNotFound, "take " + std::string(id) + ": no such drop"};
}

StorageError Refused(std::string_view id) {
  return {StorageErrorKind::kRefused, "take " + std::string(id) + ": claim refused"};
}

StorageResult<void> Done(StorageResult<PgResult> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Holds no connection between statements: a drop of one chunk is stored by one statement at
// Publish, a larger one staged chunk by chunk as each fills and published by one more, so a
// slow sender costs the database nothing while it is slow.
class PostgresWriter final : public DropWriter {
 public:
  PostgresWriter(PostgresStore& store, std::string id, const DropAttributes& attributes)
      : store_(store),
        id_(std::move(id)),
        claimHash_(attributes.claimHash),
        claimText_(HashText(claimHash_)),
        revokeText_(HashText(attributes.revokeHash)),
        lifetime_(attributes.lifetime) {}
  ~PostgresWriter() override { Abort(); }

  StorageResult<void> Write(std::span<const char> piece) override {
    if (failed_) return std::unexpected(*failed_);
    const std::size_t chunkSize = store_.options().chunkSize;
    while (!piece.empty()) {
      // A full chunk goes out only when more follows: a drop of one chunk stays one statement.
      if (chunk_.size() == chunkSize) {
        if (auto staged = Stage(); !staged) return Fail(staged.error());
      }
      if (chunk_.capacity() < chunkSize) chunk_.reserve(chunkSize);
      const std::size_t take = std::min(piece.size(), chunkSize - chunk_.size());
      chunk_.append(piece.data(), take);
      piece = piece.subspan(take);
      size_ += take;
    }
    return {};
  }

  StorageResult<DropMetadata> Publish() override {
    if (failed_) return std::unexpected(*failed_);
    DropMetadata metadata{
        .size = size_, .created = store_.options().clock(), .claimHash = claimHash_};
    const std::string created = MicrosText(metadata.created, {});
    std::optional<std::string> expires;
    if (lifetime_) {
      metadata.expires =
          metadata.created + std::chrono::duration_cast<system_clock::duration>(*lifetime_);
      expires = MicrosText(*metadata.expires, {});
    }
    auto published = seq_ > 0 ? PublishStaged(created, TimeParam(expires))
                              : InsertWhole(created, TimeParam(expires));
    if (!published) {
      (void)Fail(published.error());
      return std::unexpected(*failed_);
    }
    seq_ = 0;  // nothing left to discard
    chunk_ = std::string();
    return metadata;
  }

  void Abort() override {
    chunk_ = std::string();
    if (seq_ == 0) return;
    seq_ = 0;
    // What cannot be removed now, the sweep removes once it is stale.
    const PgParam params[] = {{id_}};
    (void)store_.pool().Exec(kDiscard, params, "discard " + id_);
  }

 private:
  StorageResult<void> Fail(const StorageError& error) {
    failed_ = error;
    Abort();
    return std::unexpected(error);
  }

  StorageResult<void> InsertWhole(const std::string& created, const PgParam& expires) {
    const std::string size = std::to_string(size_);
    if (chunk_.empty()) {
      const PgParam params[] = {{id_}, {created}, {claimText_}, {revokeText_}, expires};
      return Done(store_.pool().Exec(kInsertEmpty, params, "store " + id_));
    }
    const PgParam params[] = {{id_},          {size},        {created}, {claimText_},
                              {chunk_, true}, {revokeText_}, expires};
    return Done(store_.pool().Exec(kInsertWhole, params, "store " + id_));
  }

  // Sends the chunk held: the first with its drop's row in staging, the others beside it.
  StorageResult<void> Stage() {
    const std::string now = MicrosText(store_.options().clock(), {});
    StorageResult<void> staged;
    if (seq_ == 0) {
      const PgParam params[] = {{id_}, {now}, {claimText_}, {chunk_, true}, {revokeText_}};
      staged = Done(store_.pool().Exec(kStageFirst, params, "store " + id_));
    } else {
      const std::string seq = std::to_string(seq_);
      const PgParam params[] = {{id_}, {seq}, {chunk_, true}, {now}};
      staged = Done(store_.pool().Exec(kStageChunk, params, "store " + id_));
    }
    if (!staged) return staged;
    ++seq_;
    chunk_.clear();
    return {};
  }

  StorageResult<void> PublishStaged(const std::string& created, const PgParam& expires) {
    if (!chunk_.empty()) {
      if (auto staged = Stage(); !staged) return staged;
    }
    const std::string size = std::to_string(size_);
    const PgParam params[] = {{id_}, {size}, {created}, expires};
    const auto published = store_.pool().Exec(kPublish, params, "store " + id_);
    if (!published) return std::unexpected(published.error());
    if (published->Rows() != 1) {
      // Swept as stale while the sender was silent.
      return std::unexpected(
          StorageError{StorageErrorKind::kIo, "store " + id_ + ": the upload was discarded"});
    }
    return {};
  }

  PostgresStore& store_;
  const std::string id_;
  const std::string claimHash_;
  const std::string claimText_;  // as the column keeps it
  const std::string revokeText_;
  const std::optional<std::chrono::nanoseconds> lifetime_;
  std::string chunk_;
  std::uint64_t size_ = 0;
  int seq_ = 0;  // chunks staged, none once published or discarded
  std::optional<StorageError> failed_;
};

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
    if (removed_) return;
    // A failure leaves the claimed rows to the sweep; nobody is served them again.
    const PgParam params[] = {{id_}};
    (void)store_.pool().Exec(kRemove, params, "remove " + id_);
  }

  const DropMetadata& Metadata() const override { return metadata_; }

  StorageResult<std::size_t> Read(std::span<char> into) override {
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
    const std::string seq = std::to_string(seq_ + 1);
    const PgParam params[] = {{id_}, {seq}};
    const auto result = store_.pool().Exec(kReadChunk, params, "read " + id_);
    if (!result) return std::unexpected(result.error());
    if (result->Rows() != 1 || result->Bytes(0, 0).empty()) {
      return std::unexpected(
          StorageError{StorageErrorKind::kIo, "read " + id_ + ": the drop ended early"});
    }
    ++seq_;
    chunk_.assign(result->Bytes(0, 0));
    at_ = 0;
    return {};
  }

  PostgresStore& store_;
  const std::string id_;
  const DropMetadata metadata_;
  std::string chunk_;
  std::size_t at_ = 0;
  std::uint64_t read_ = 0;
  int seq_ = 0;
  const bool removed_;
};

// The swept IDs in the first column of `swept`, each reported.
void ReportSwept(const PgResult& swept, bool unfinished, const SweepReport& report) {
  if (!report) return;
  for (int row = 0; row < swept.Rows(); ++row) {
    report(SweptEntry{
        .name = std::string(swept.Bytes(row, 0)), .unfinished = unfinished, .error = {}});
  }
}

}  // namespace

PostgresStore::PostgresStore(PostgresStoreOptions options)
    : options_(std::move(options)), pool_(options_.uri, options_.pool) {}

StorageResult<void> PostgresStore::Prepare() {
  auto lease = pool_.Acquire();
  if (!lease) return std::unexpected(lease.error());
  return {};
}

std::string PostgresStore::ServableSince() const {
  return MicrosText(options_.clock(), options_.retention);
}

StorageResult<std::unique_ptr<DropWriter>> PostgresStore::Create(std::string_view id,
                                                                 const DropAttributes& attributes) {
  if (!IsDropId(id)) {
    return std::unexpected(StorageError{StorageErrorKind::kInvalidId, "create: not a drop ID"});
  }
  return std::make_unique<PostgresWriter>(*this, std::string(id), attributes);
}

StorageResult<PgResult> PostgresStore::LookAt(std::string_view id, const char* sql) {
  if (!IsDropId(id)) return std::unexpected(NotFound("?"));
  const std::string since = ServableSince();
  const std::string now = MicrosText(options_.clock(), {});
  const PgParam params[] = {{id}, {since}, {now}};
  auto result = pool_.Exec(sql, params, "look at " + std::string(id));
  if (!result) return std::unexpected(result.error());
  if (result->Rows() == 0) return std::unexpected(NotFound(id));
  return result;
}

StorageResult<DropMetadata> PostgresStore::Stat(std::string_view id) {
  const auto result = LookAt(id, kLook);
  if (!result) return std::unexpected(result.error());
  return RecordOf(*result, 0);
}

StorageResult<DropMetadata> PostgresStore::Peek(std::string_view id) {
  const auto result = LookAt(id, kPeek);
  if (!result) return std::unexpected(result.error());
  auto metadata = RecordOf(*result, 0);
  if (!metadata) return metadata;
  if (const std::string_view first = result->Bytes(0, kRecordColumns); !first.empty()) {
    metadata->firstByte = static_cast<std::uint8_t>(first.front());
  }
  return metadata;
}

StorageResult<std::unique_ptr<DropReader>> PostgresStore::Take(std::string_view id,
                                                               const ClaimCheck& check) {
  if (!IsDropId(id)) return std::unexpected(NotFound("?"));
  // The claim-token check runs inside the claim; any other check sees the record first.
  std::string presented;
  PgParam hash{.value = {}, .binary = false, .null = true};
  if (check.presentedHash()) {
    presented = HashText(*check.presentedHash());
    hash = {presented};
  } else if (check) {
    const auto metadata = Stat(id);
    if (!metadata) return std::unexpected(metadata.error());
    if (!check(*metadata)) return std::unexpected(Refused(id));
  }
  const std::string since = ServableSince();
  const std::string now = MicrosText(options_.clock(), {});
  const PgParam params[] = {{id}, {since}, {now}, hash};
  // Claiming twice serves nobody twice: a second run finds the drop gone if the first took it.
  std::optional<StorageError> lost;
  const auto claimed = pool_.Exec(kClaim, params, "take " + std::string(id), &lost);
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->Rows() == 0) {
    // The claim whose answer was lost may have been ours: the drop is gone, but not "never
    // there", and the first failure says so.
    return std::unexpected(lost ? *lost : NotFound(id));
  }
  const std::string_view how = claimed->Bytes(0, kRecordColumns);
  if (how == "refused") return std::unexpected(Refused(id));
  auto metadata = RecordOf(*claimed, 0);
  if (!metadata) return std::unexpected(metadata.error());
  return std::make_unique<PostgresReader>(*this, std::string(id), std::move(*metadata),
                                          std::string(claimed->Bytes(0, kRecordColumns + 1)),
                                          how == "whole");
}

StorageResult<void> PostgresStore::Revoke(std::string_view id, std::string_view presentedHash) {
  if (!IsDropId(id)) return std::unexpected(NotFound("?"));
  const std::string since = ServableSince();
  const std::string now = MicrosText(options_.clock(), {});
  const std::string hash = HashText(presentedHash);
  const PgParam params[] = {{id}, {since}, {now}, {hash}};
  // As for the claim: a second run after a lost answer finds the drop gone.
  std::optional<StorageError> lost;
  const auto revoked = pool_.Exec(kRevoke, params, "revoke " + std::string(id), &lost);
  if (!revoked) return std::unexpected(revoked.error());
  if (revoked->Rows() == 0) return std::unexpected(lost ? *lost : NotFound(id));
  if (revoked->Bytes(0, 0) == "refused") {
    return std::unexpected(
        StorageError{StorageErrorKind::kRefused, "revoke " + std::string(id) + ": refused"});
  }
  return {};
}

StorageResult<void> PostgresStore::Sweep(system_clock::time_point now,
                                         std::chrono::nanoseconds retention,
                                         const SweepReport& report) {
  // A second run after a lost answer removes nothing twice; it may leave the first's
  // removals unreported.
  const std::string before = MicrosText(now, retention);
  const std::string at = MicrosText(now, {});
  const PgParam storedParams[] = {{before}, {at}};
  const auto swept = pool_.Exec(kSweepStored, storedParams, "sweep");
  if (!swept) return std::unexpected(swept.error());
  ReportSwept(*swept, /*unfinished=*/false, report);
  const std::string stale =
      MicrosText(now, std::max<std::chrono::nanoseconds>(retention, kInFlightKeptFor));
  const PgParam staleParams[] = {{stale}};
  const auto staging = pool_.Exec(kSweepStaging, staleParams, "sweep");
  if (!staging) return std::unexpected(staging.error());
  ReportSwept(*staging, /*unfinished=*/true, report);
  return Done(pool_.Exec(kSweepClaimed, staleParams, "sweep"));
}

// A database holds no room of its own to report, so only the stored bytes cost a look.
StorageResult<StorageUsage> PostgresStore::Usage(UsageWanted wanted) {
  if (!wanted.storedBytes) return StorageUsage{};
  const auto result = pool_.Exec(kStoredBytes, {}, "measure the stored drops");
  if (!result) return std::unexpected(result.error());
  const auto stored = result->Int64(0, 0);
  if (!stored) return std::unexpected(stored.error());
  return StorageUsage{.storedBytes = static_cast<std::uint64_t>(*stored),
                      .freeBytes = std::nullopt};
}

}  // namespace korvel::server
