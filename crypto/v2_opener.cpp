/*
 * Decrypts a drop as a state machine over a byte stream. Feed repeats Step, which picks the
 * handler for the current phase: the header is gathered and checked, then the metadata is opened,
 * then ExpectSize must supply the size before chunks are taken. `want` and `filled` tell how much
 * of the current part is still missing. Metadata and chunks share one buffer, which is why a span
 * handed out is overwritten by later feeding. Errors met by Feed or Finish are stored and returned
 * again by later calls.
 */
#include "crypto/v2_opener.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string>

#include "crypto/digest.hpp"
#include "crypto/v2_keys.hpp"

namespace korvel::crypto {
namespace {

using Kind = V2Error::Kind;

std::unexpected<V2Error> Fail(Kind kind, std::string message) {
  return std::unexpected(V2Error{kind, "v2 drop: " + std::move(message)});
}

// The phases run forward in this order. CheckHeader, TakeMetadata, ExpectSize and TakeChunk each
// make one of the four moves.
enum class Phase { kHeader, kMetadata, kAwaitSize, kChunks, kDone };

}  // namespace

// Lives behind a pointer, so moving an opener does not move the buffer or invalidate spans into
// it.
struct V2Opener::State {
  // CheckHeader wipes it after deriving; the destructor covers an opener dropped before its header
  // was complete.
  V2Key key;
  V2Header header;
  std::optional<V2Gcm> metadataGcm;  // opens one message, then is dropped
  std::optional<V2Gcm> contentsGcm;
  // The sealed metadata, then each sealed chunk, gathered and opened in place.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t filled = 0;  // bytes gathered into the header or the buffer
  std::size_t want = 0;    // bytes the buffer must hold before it opens
  Phase phase = Phase::kHeader;
  // Set by ExpectSize, as is lastSealedSize; empty contents still count as one chunk.
  std::uint64_t chunkCount = 0;
  std::uint64_t nextIndex = 0;
  std::size_t lastSealedSize = 0;
  // Plaintext bytes of the contents only, without tags or metadata.
  std::uint64_t opened = 0;
  std::optional<V2Error> failure;

  ~State() { OPENSSL_cleanse(key.data(), key.size()); }

  std::expected<Output, V2Error> Step(std::span<const std::uint8_t> input);
  std::expected<Output, V2Error> TakeHeader(std::span<const std::uint8_t> input);
  std::expected<void, V2Error> CheckHeader();
  std::expected<Output, V2Error> TakeMetadata(std::span<const std::uint8_t> input);
  std::expected<Output, V2Error> TakeChunk(std::span<const std::uint8_t> input);

  // Copies what fits of `input` after the `filled` bytes of `into` (up to `want` bytes).
  std::size_t Gather(std::uint8_t* into, std::span<const std::uint8_t> input) {
    // Bytes past `want` belong to the next part and stay in the input: with 45 wanted, 40 filled
    // and 100 offered, 5 are taken. `filled` must not exceed `want`, or the subtraction wraps.
    const std::size_t take = std::min(want - filled, input.size());
    std::copy_n(input.begin(), take, into + filled);
    filled += take;
    return take;
  }

  // Needs nextIndex to point at the coming chunk already. For 150,000 bytes, chunks 0 and 1 want
  // 65,552 and chunk 2 wants 18,928 + 16 = 18,944.
  void SetChunkWant() {
    want = nextIndex + 1 == chunkCount ? lastSealedSize : kV2SealedChunkSize;
    filled = 0;
  }
};

std::expected<V2Opener::Output, V2Error> V2Opener::State::TakeHeader(
    std::span<const std::uint8_t> input) {
  // Marks where this call's bytes begin, so magic bytes compared in an earlier call are not
  // compared again.
  const std::size_t from = filled;
  const std::size_t taken = Gather(header.data(), input);
  // The magic is checked as it arrives, so other bytes fail on their first byte.
  for (std::size_t i = from; i < std::min(filled, kV2Magic.size()); ++i) {
    if (header[i] != kV2Magic[i]) {
      return Fail(Kind::kNotV2, "not a v2 drop (its first bytes are not the v2 magic)");
    }
  }
  if (filled == want) {
    if (auto checked = CheckHeader(); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return Output{taken, Output::kNothing, {}};
}

// Runs once the header is full. The commitment is compared before the length is read, so a changed
// salt shows up as a wrong key, because it derives another commitment.
std::expected<void, V2Error> V2Opener::State::CheckHeader() {
  const std::span<const std::uint8_t, kV2SaltSize> salt(header.data() + kV2SaltOffset, kV2SaltSize);
  V2Keys keys;
  const auto derived = DeriveV2Keys(key, salt, keys);
  // The drop key has done its work: only the derived keys are needed from here on.
  OPENSSL_cleanse(key.data(), key.size());
  if (!derived) {
    return std::unexpected(derived.error());
  }
  // GCM alone does not bind a ciphertext to one key: a message can be built that opens under two.
  // The commitment rules that out.
  if (!ConstantTimeEqual(keys.commitment,
                         std::span(header).subspan(kV2CommitmentOffset, kV2KeySize))) {
    return Fail(Kind::kWrongKey, "wrong key");
  }
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Bytes 00 01 00 10 give 0, 1, 256 and then 65,552.
    length = length << 8 | header[kV2LengthOffset + i];
  }
  // A shorter length has no room for a tag, and TakeMetadata's `want - kV2TagSize` would wrap.
  if (length < kV2TagSize) {
    return Fail(Kind::kCorrupt, "sealed metadata of " + std::to_string(length) + " bytes");
  }
  // This bound keeps Gather inside the buffer, which is allocated at exactly this size.
  if (length > kV2MaxMetadataSize + kV2TagSize) {
    return Fail(Kind::kTooLarge,
                "sealed metadata of " + std::to_string(length) + " bytes, at most 65552");
  }
  auto forMetadata = V2Gcm::Create(keys.metadata, false);
  auto forContents = V2Gcm::Create(keys.contents, false);
  if (!forMetadata || !forContents) {
    // Reading error() from an expected that holds a value is undefined, so the one that failed is
    // picked.
    return std::unexpected(forMetadata ? forContents.error() : forMetadata.error());
  }
  metadataGcm = std::move(*forMetadata);
  contentsGcm = std::move(*forContents);
  phase = Phase::kMetadata;
  // From here Gather fills the buffer from its start, as the header had its own array.
  want = length;
  filled = 0;
  return {};
}

// The whole header is the associated data, so a changed length that passes the range checks still
// fails at the tag. A sealed length of 45 hands out 29 bytes.
std::expected<V2Opener::Output, V2Error> V2Opener::State::TakeMetadata(
    std::span<const std::uint8_t> input) {
  const std::size_t taken = Gather(buffer.get(), input);
  if (filled < want) {
    return Output{taken, Output::kNothing, {}};
  }
  // Its key is unique to this drop (the salt is), so the nonce is all zeros.
  if (!metadataGcm->Open(V2Nonce{}, header, {buffer.get(), want}, buffer.get())) {
    return Fail(Kind::kCorrupt, "the metadata does not open");
  }
  metadataGcm.reset();
  phase = Phase::kAwaitSize;
  return Output{taken, Output::kMetadata, {buffer.get(), want - kV2TagSize}};
}

std::expected<V2Opener::Output, V2Error> V2Opener::State::TakeChunk(
    std::span<const std::uint8_t> input) {
  std::span<const std::uint8_t> sealed;
  std::size_t taken = 0;
  // Requires nothing gathered yet: otherwise the chunk's head is already in the buffer and the
  // input begins in its middle.
  if (filled == 0 && input.size() >= want) {
    // A whole chunk in the input opens from there, without a copy.
    sealed = input.first(want);
    taken = want;
  } else {
    taken = Gather(buffer.get(), input);
    if (filled < want) {
      return Output{taken, Output::kNothing, {}};
    }
    sealed = {buffer.get(), want};
  }
  const bool last = nextIndex + 1 == chunkCount;
  if (!contentsGcm->Open(V2ChunkNonce(nextIndex, last), {}, sealed, buffer.get())) {
    return Fail(Kind::kCorrupt, "chunk " + std::to_string(nextIndex) + " does not open");
  }
  const std::size_t size = want - kV2TagSize;
  opened += size;
  // Must come before SetChunkWant, which sizes the chunk that nextIndex names.
  ++nextIndex;
  if (last) {
    phase = Phase::kDone;
    contentsGcm.reset();
  } else {
    SetChunkWant();
  }
  // Empty contents are a single 16-byte chunk, all tag. It has to verify, but it is reported as
  // kNothing because kContents promises bytes.
  if (size == 0) {
    return Output{taken, Output::kNothing, {}};
  }
  return Output{taken, Output::kContents, {buffer.get(), size}};
}

// Feed calls this with at least one byte left, so arriving here in kDone means that data follows
// the last chunk.
std::expected<V2Opener::Output, V2Error> V2Opener::State::Step(
    std::span<const std::uint8_t> input) {
  switch (phase) {
    case Phase::kHeader:
      return TakeHeader(input);
    case Phase::kMetadata:
      return TakeMetadata(input);
    case Phase::kAwaitSize:
      return Fail(Kind::kUsage, "the contents' size was not given after the metadata");
    case Phase::kChunks:
      return TakeChunk(input);
    case Phase::kDone:
      break;
  }
  return Fail(Kind::kTrailing, "bytes follow the last chunk");
}

V2Opener::V2Opener(std::unique_ptr<State> state) : state_(std::move(state)) {}
V2Opener::V2Opener(V2Opener&&) noexcept = default;
V2Opener& V2Opener::operator=(V2Opener&&) noexcept = default;
V2Opener::~V2Opener() = default;

std::expected<V2Opener, V2Error> V2Opener::Start(std::span<const std::uint8_t> key) {
  const auto dropKey = V2KeyFrom(key);
  if (!dropKey) {
    return std::unexpected(dropKey.error());
  }
  auto state = std::make_unique<State>();
  state->key = *dropKey;
  // Large enough for the largest sealed metadata, and so for a sealed chunk.
  state->buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kV2MaxMetadataSize + kV2TagSize);
  // Makes the first Gather stop at the end of the header array.
  state->want = kV2HeaderSize;
  return V2Opener(std::move(state));
}

std::expected<V2Opener::Output, V2Error> V2Opener::Feed(std::span<const std::uint8_t> input) {
  State& s = *state_;
  if (s.failure) {
    return std::unexpected(*s.failure);
  }
  std::size_t consumed = 0;
  // One call may cross from header into metadata, since steps that yield nothing loop on. An empty
  // input skips the loop and cannot fail as trailing.
  while (consumed < input.size()) {
    auto step = s.Step(input.subspan(consumed));
    if (!step) {
      s.failure = step.error();
      return std::unexpected(*s.failure);
    }
    consumed += step->consumed;
    if (step->kind != Output::kNothing) {
      // The step counted its own bytes; the caller needs the total over all steps of this call.
      step->consumed = consumed;
      return step;
    }
  }
  return Output{consumed, Output::kNothing, {}};
}

std::expected<void, V2Error> V2Opener::ExpectSize(std::uint64_t contentsSize) {
  State& s = *state_;
  if (s.failure) {
    return std::unexpected(*s.failure);
  }
  // This error is not stored, so a call made too early leaves the opener usable.
  if (s.phase != Phase::kAwaitSize) {
    return Fail(Kind::kUsage, "the contents' size is given once, right after the metadata");
  }
  const std::uint64_t count = V2ChunkCount(contentsSize);
  if (count > kV2MaxChunks) {
    s.failure = V2Error{Kind::kTooLarge, "v2 drop: contents of " + std::to_string(contentsSize) +
                                             " bytes, over 2^32 chunks"};
    return std::unexpected(*s.failure);
  }
  s.chunkCount = count;
  // 65,537 bytes are 2 chunks, the last with 1 + 16 = 17 bytes; 0 bytes are 1 chunk of 16.
  s.lastSealedSize = contentsSize - (count - 1) * kV2ChunkSize + kV2TagSize;
  s.phase = Phase::kChunks;
  s.SetChunkWant();
  return {};
}

// A cut exactly between two chunks is caught too: the phase leaves kChunks only when the chunk
// flagged as last has opened.
std::expected<void, V2Error> V2Opener::Finish() {
  State& s = *state_;
  if (s.failure) {
    return std::unexpected(*s.failure);
  }
  switch (s.phase) {
    case Phase::kDone:
      return {};
    case Phase::kHeader:
      s.failure = V2Error{Kind::kTruncated, "v2 drop: cut short in the header"};
      break;
    case Phase::kMetadata:
      s.failure = V2Error{Kind::kTruncated, "v2 drop: cut short in the metadata"};
      break;
    case Phase::kAwaitSize:
      s.failure = V2Error{Kind::kTruncated, "v2 drop: cut short after the metadata"};
      break;
    case Phase::kChunks:
      s.failure =
          V2Error{Kind::kTruncated, "v2 drop: cut short in chunk " + std::to_string(s.nextIndex) +
                                        " of " + std::to_string(s.chunkCount)};
      break;
  }
  return std::unexpected(*s.failure);
}

std::uint64_t V2Opener::ContentsOpened() const { return state_->opened; }

}  // namespace korvel::crypto
