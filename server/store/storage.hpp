// Where drops live: the one interface the drop handlers see, whatever keeps the bytes (a
// directory, a database). A store never sees HTTP.
//
// Every call blocks on the device or the database it stands for, so a network thread makes them
// inside a blocking region (server/core/blocking_monitor.hpp), where a spare steps in while one
// waits. That includes destroying a writer or a reader: an unpublished writer removes what it
// wrote, a reader releases a claimed drop.
//
// Failures come back as StorageError with a kind that callers branch on (404 for kNotFound, 403
// for kRefused, 503 for kUnavailable, 500 for the rest) and a message fit for the log: it names
// the operation and the cause, never a drop's contents.
//
// Thread safety: a store's methods may be called concurrently from any number of threads; a
// writer or a reader belongs to one caller at a time, and must not outlive its store.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvel::server {

enum class StorageErrorKind {
  kNotFound,     // no drop of that ID: never stored, already taken, expired, revoked
  kRefused,      // Take's claim check or Revoke's token said no; the drop stays
  kExists,       // Publish found the ID taken; nothing was replaced
  kInvalidId,    // Create was given a name that is not a drop ID
  kUnsupported,  // the store cannot keep what was asked (a claim hash, say)
  kNoSpace,      // the device or a quota is full
  kUnavailable,  // the store cannot be reached now; a later call may succeed
  kIo,           // any other failure of the device or the store
};

struct StorageError {
  StorageErrorKind kind = StorageErrorKind::kIo;
  std::string message;
};

template <typename T>
using StorageResult = std::expected<T, StorageError>;

// What an upload declares before its body arrives.
struct DropAttributes {
  // Hash of the claim token a download must present; empty for none.
  std::string claimHash;
  // Hash of the token that may revoke the drop; empty: it cannot be revoked.
  std::string revokeHash{};
  // How long after it is stored the drop goes, when sooner than the retention; none: the
  // retention alone decides.
  std::optional<std::chrono::nanoseconds> lifetime{};
};

// The record a store keeps for each drop.
struct DropMetadata {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point created;  // what the retention is measured from
  std::string claimHash;                          // empty when the drop has none
  // Set by Peek only, and only for a drop that is not empty.
  std::optional<std::uint8_t> firstByte{};
  // The drop's own expiry (created + its lifetime), when it was given one.
  std::optional<std::chrono::system_clock::time_point> expires{};
};

// True once the drop's own expiry has come; a store then treats it as gone.
inline bool PastOwnExpiry(const DropMetadata& metadata, std::chrono::system_clock::time_point now) {
  return metadata.expires && *metadata.expires <= now;
}

// A drop being stored. Pieces are written as they arrive; the drop exists for readers only once
// Publish has returned successfully. A writer destroyed or aborted before that leaves nothing
// behind, and so does a failed Write or Publish (after which the writer only refuses).
class DropWriter {
 public:
  virtual ~DropWriter() = default;

  virtual StorageResult<void> Write(std::span<const char> piece) = 0;

  // Makes the drop visible under its ID, durably if the store promises durability: when this
  // returns, the drop survives a crash.
  virtual StorageResult<DropMetadata> Publish() = 0;

  // Discards everything written so far; does nothing after Publish.
  virtual void Abort() = 0;
};

// An open file holding a drop's bytes at [offset, offset + size): lets a sender use
// sendfile(2) instead of Read. fd is -1 when the store has no such file.
struct FileRange {
  int fd = -1;
  std::uint64_t offset = 0;
};

// A drop that this caller has taken: it is already gone from the store, and its bytes are
// streamed from here: by Read, by File, or by Read first and then File from where Read stopped.
class DropReader {
 public:
  virtual ~DropReader() = default;

  virtual const DropMetadata& Metadata() const = 0;

  // Fills the front of `into` (not empty) with the next bytes: how many, 0 once all
  // Metadata().size bytes were read. A drop that ends early is a kIo error.
  virtual StorageResult<std::size_t> Read(std::span<char> into) = 0;

  // Valid while the reader lives.
  virtual FileRange File() const = 0;
};

// Decides whether a drop may be taken, seeing its record before the claim (the claim-token
// check): made from any callable that does, and called as one. An empty check allows every drop.
// The claim-token check also carries the hash of the token presented, so that a store can make
// the same decision inside its claim: a drop without a claim hash, or with exactly this one.
class ClaimCheck {
 public:
  using Allows = std::function<bool(const DropMetadata&)>;

  ClaimCheck() = default;
  // Implicit, as the function it stands for would convert.
  template <typename Callable>
  requires(!std::same_as<std::remove_cvref_t<Callable>, ClaimCheck> &&
           std::is_invocable_r_v<bool, const Callable&, const DropMetadata&>)
      ClaimCheck(Callable allows)  // NOLINT(google-explicit-constructor)
      : allows_(std::move(allows)) {}
  // `presentedHash` is empty when no token came, or one that is not a token.
  ClaimCheck(Allows allows, std::string presentedHash)
      : allows_(std::move(allows)), presentedHash_(std::move(presentedHash)) {}

  explicit operator bool() const { return static_cast<bool>(allows_); }
  bool operator()(const DropMetadata& metadata) const { return allows_(metadata); }
  // Set for the claim-token check only.
  const std::optional<std::string>& presentedHash() const { return presentedHash_; }

 private:
  Allows allows_;
  std::optional<std::string> presentedHash_;
};

// One entry removed by a sweep or a clean-up, reported so the caller can log it.
struct SweptEntry {
  std::string name;   // the drop ID, or the store's name for an unfinished upload
  bool unfinished{};  // a leftover of an upload that was never published
  // Set when the entry could not be removed.
  std::optional<StorageError> error;
};

using SweepReport = std::function<void(const SweptEntry&)>;

// What a store holds and has room for, for quotas.
struct StorageUsage {
  std::uint64_t storedBytes = 0;
  std::optional<std::uint64_t> freeBytes;
};

// What a caller of Usage wants to know: each may cost the store a look (a database sums its
// drops), so what is not wanted is left at zero or none.
struct UsageWanted {
  bool storedBytes = true;
  bool freeBytes = true;
};

class DropStore {
 public:
  virtual ~DropStore() = default;

  // Gets the store ready to serve (a database store connects and brings its schema up to date)
  // and says whether it is. It may wait on the network, so a server runs it off the thread that
  // starts listening. A store with nothing to prepare (the default) is ready at once; calls made
  // before it ends meet what they would meet without it.
  virtual StorageResult<void> Prepare() { return {}; }

  // Starts storing a new drop under `id`, which the caller drew fresh. kInvalidId when `id` is
  // not drop-ID shaped.
  virtual StorageResult<std::unique_ptr<DropWriter>> Create(std::string_view id,
                                                            const DropAttributes& attributes) = 0;

  // Claims the drop: of any number of concurrent Takes (and sweeps) of one drop, exactly one
  // gets it, and the drop is gone for everyone else (kNotFound). `check` runs before the claim;
  // when it says no, the drop stays and the answer is kRefused. A name that is not a drop ID,
  // and a drop past its own expiry (here and in Stat, Peek and Revoke), is kNotFound.
  virtual StorageResult<std::unique_ptr<DropReader>> Take(std::string_view id,
                                                          const ClaimCheck& check) = 0;

  // Removes the drop for a caller presenting its revoke token, whose hash is `presentedHash`
  // (empty when no token came, or one that is not a token). kRefused, the drop staying, when the
  // drop was stored without a revoke hash or with another one; kNotFound as for Take. Of
  // concurrent Takes, Revokes and sweeps of one drop exactly one gets it.
  virtual StorageResult<void> Revoke(std::string_view id, std::string_view presentedHash) = 0;

  // The drop's record without taking it; kNotFound as for Take.
  virtual StorageResult<DropMetadata> Stat(std::string_view id) = 0;

  // Stat, with the drop's first byte (which tells its sealed format) where the store can read
  // it without taking the drop; a store that cannot leaves firstByte unset.
  virtual StorageResult<DropMetadata> Peek(std::string_view id) { return Stat(id); }

  // Removes every drop created more than `retention` before `now` or whose own expiry has come
  // by `now`, reporting each, plus whatever the store keeps of unfinished uploads that old. A
  // drop taken meanwhile is neither removed nor reported. Fails only when the store cannot be
  // looked through at all.
  virtual StorageResult<void> Sweep(std::chrono::system_clock::time_point now,
                                    std::chrono::nanoseconds retention,
                                    const SweepReport& report) = 0;

  // The bytes of the drops stored now, and the room left where they are kept (none when the
  // store cannot tell), as far as `wanted`.
  virtual StorageResult<StorageUsage> Usage(UsageWanted wanted) = 0;

  // How many drops the store holds now (unfinished uploads not counted), for monitoring; a
  // store that cannot tell says kUnsupported.
  virtual StorageResult<std::uint64_t> Count() {
    return std::unexpected(StorageError{StorageErrorKind::kUnsupported, "count: not supported"});
  }
};

}  // namespace korvel::server
