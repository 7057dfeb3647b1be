/*
 * Seals a drop in two stages. Starting derives the keys, builds the header and seals the metadata
 * into the prefix; after that both SealChunk overloads go through State::Seal, which checks a
 * chunk's shape and encrypts it. `nextIndex` supplies the nonce and `done` closes the sequence,
 * while the first chunk failure is kept and blocks further sealing. SealAll runs a started sealer
 * over contents held in memory.
 */
#include "crypto/v2_sealer.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "crypto/v2_keys.hpp"

namespace korvel::crypto {
namespace {

std::unexpected<V2Error> Fail(V2Error::Kind kind, std::string message) {
  return std::unexpected(V2Error{kind, "v2 drop: " + std::move(message)});
}

// Whether two byte ranges share a byte.
bool Overlap(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b, std::size_t bSize) {
  // std::less orders pointers into unrelated arrays, where the built-in comparison is unspecified.
  // Ranges that merely touch do not overlap.
  const std::less<const std::uint8_t*> before;
  return aSize != 0 && bSize != 0 && before(a, b + bSize) && before(b, a + aSize);
}

}  // namespace

struct V2Sealer::State {
  // Keyed with the contents key; the metadata's context ends with the start function.
  V2Gcm contents;
  base::Bytes prefix;
  std::unique_ptr<std::uint8_t[]> buffer;  // for the SealChunk that owns its output
  // Index of the next chunk and, equally, the number sealed so far.
  std::uint64_t nextIndex = 0;
  bool done = false;
  std::optional<V2Error> failure;

  explicit State(V2Gcm gcm) : contents(std::move(gcm)) {}

  std::expected<std::size_t, V2Error> Seal(std::span<const std::uint8_t> plaintext, bool last,
                                           std::span<std::uint8_t> out);
};

std::expected<std::size_t, V2Error> V2Sealer::State::Seal(std::span<const std::uint8_t> plaintext,
                                                          bool last, std::span<std::uint8_t> out) {
  if (failure) {
    return std::unexpected(*failure);
  }
  const std::size_t size = plaintext.size();
  // The lambda lets every refusal leave through one place, which stores it. The checks come before
  // the cipher call, so a refused chunk writes nothing to `out`.
  const auto check = [&]() -> std::expected<void, V2Error> {
    if (done) {
      return Fail(V2Error::Kind::kUsage, "the last chunk is already sealed");
    }
    if (nextIndex >= kV2MaxChunks) {
      return Fail(V2Error::Kind::kTooLarge, "more than 2^32 chunks");
    }
    // The opener works out chunk borders from the size alone, so the shape must be exact. 131,072
    // bytes are two full chunks with the second flagged last, not two and an empty one. Size 0
    // passes only at index 0.
    if (last ? size > kV2ChunkSize || (size == 0 && nextIndex != 0) : size != kV2ChunkSize) {
      return Fail(V2Error::Kind::kUsage, "chunk " + std::to_string(nextIndex) + " holds " +
                                             std::to_string(size) + " bytes");
    }
    // The size is bounded by now, so adding the tag cannot overflow. Starting at the same byte is
    // fine for GCM, but a shifted overlap would overwrite plaintext not yet read.
    if (out.size() < size + kV2TagSize ||
        (out.data() != plaintext.data() &&
         Overlap(out.data(), size + kV2TagSize, plaintext.data(), size))) {
      return Fail(V2Error::Kind::kUsage, "the output does not fit the chunk");
    }
    if (!contents.Seal(V2ChunkNonce(nextIndex, last), {}, plaintext, out.data())) {
      return Fail(V2Error::Kind::kInternal, "sealing failed");
    }
    return {};
  }();
  if (!check) {
    failure = check.error();
    return std::unexpected(*failure);
  }
  // Advances after each sealed chunk, while a failure stops the sealer for good. Either way no
  // nonce serves two chunks under one key, which GCM does not survive.
  ++nextIndex;
  done = last;
  return size + kV2TagSize;
}

V2Sealer::V2Sealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
V2Sealer::V2Sealer(V2Sealer&&) noexcept = default;
V2Sealer& V2Sealer::operator=(V2Sealer&&) noexcept = default;
V2Sealer::~V2Sealer() = default;

std::expected<V2Sealer, V2Error> V2Sealer::Start(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> metadata) {
  // Chunk indexes start from 0 in every drop, so it is the fresh salt, through fresh keys, that
  // keeps nonces from repeating under one key.
  std::array<std::uint8_t, kV2SaltSize> salt;
  SecureRandomBytes(salt);
  return StartWithSaltForVectors(key, metadata, salt);
}

std::expected<V2Sealer, V2Error> V2Sealer::StartWithSaltForVectors(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> metadata,
    std::span<const std::uint8_t, kV2SaltSize> salt) {
  const auto dropKey = V2KeyFrom(key);
  if (!dropKey) {
    return std::unexpected(dropKey.error());
  }
  if (metadata.size() > kV2MaxMetadataSize) {
    return Fail(V2Error::Kind::kTooLarge,
                "metadata of " + std::to_string(metadata.size()) + " bytes, at most 65536");
  }
  // Wiped on return; the two contexts keep the key schedules they need.
  V2Keys keys;
  if (auto derived = DeriveV2Keys(*dropKey, salt, keys); !derived) {
    return std::unexpected(derived.error());
  }
  auto metadataGcm = V2Gcm::Create(keys.metadata, true);
  auto contentsGcm = V2Gcm::Create(keys.contents, true);
  if (!metadataGcm || !contentsGcm) {
    return std::unexpected(metadataGcm ? contentsGcm.error() : metadataGcm.error());
  }
  // The limit above keeps this at 65,552 or less, so the cast loses nothing. It counts the tag: 29
  // bytes of metadata are recorded as 45.
  const auto sealedLength = static_cast<std::uint32_t>(metadata.size() + kV2TagSize);
  // Has to be complete before the metadata is sealed, because it is the associated data of that
  // message.
  const V2Header header = BuildV2Header(salt, keys.commitment, sealedLength);
  auto state = std::make_unique<State>(std::move(*contentsGcm));
  // Sized once for header, ciphertext and tag, and not resized later, which keeps the span from
  // Prefix valid.
  state->prefix.resize(kV2HeaderSize + sealedLength);
  std::copy(header.begin(), header.end(), state->prefix.begin());
  // The metadata key seals this one message only, so a nonce of zeros is never reused.
  if (!metadataGcm->Seal(V2Nonce{}, header, metadata, state->prefix.data() + kV2HeaderSize)) {
    return Fail(V2Error::Kind::kInternal, "sealing the metadata failed");
  }
  return V2Sealer(std::move(state));
}

std::span<const std::uint8_t> V2Sealer::Prefix() const { return state_->prefix; }

std::expected<std::size_t, V2Error> V2Sealer::SealChunk(std::span<const std::uint8_t> plaintext,
                                                        bool last, std::span<std::uint8_t> out) {
  return state_->Seal(plaintext, last, out);
}

std::expected<std::span<const std::uint8_t>, V2Error> V2Sealer::SealChunk(
    std::span<const std::uint8_t> plaintext, bool last) {
  State& s = *state_;
  // Allocated on first use and then kept; callers who bring their own output do not pay for it.
  if (!s.buffer) {
    s.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kV2SealedChunkSize);
  }
  // A plaintext too long for the buffer is refused by the size check before anything is written.
  const std::span<std::uint8_t> out(s.buffer.get(),
                                    std::min(plaintext.size() + kV2TagSize, kV2SealedChunkSize));
  const auto written = s.Seal(plaintext, last, out);
  if (!written) {
    return std::unexpected(written.error());
  }
  return out.first(*written);
}

bool V2Sealer::Done() const { return state_->done; }

namespace {

// Takes the result of either start function as it is and passes its error on.
std::expected<base::Bytes, V2Error> SealAll(std::expected<V2Sealer, V2Error> sealer,
                                            std::span<const std::uint8_t> contents) {
  if (!sealer) {
    return std::unexpected(sealer.error());
  }
  const std::span<const std::uint8_t> prefix = sealer->Prefix();
  // The metadata's plaintext size is recovered from the prefix, so the exact total can be
  // allocated up front.
  const std::size_t metadataSize = prefix.size() - kV2HeaderSize - kV2TagSize;
  base::Bytes sealed(V2SealedSize(contents.size(), metadataSize));
  std::copy(prefix.begin(), prefix.end(), sealed.begin());
  std::size_t at = prefix.size();
  // The body runs at least once, so empty contents still produce their one empty last chunk.
  // 150,000 bytes go in as 65,536, 65,536 and 18,928; the last flag is set when the rest fits in
  // one chunk.
  do {
    const std::size_t take = std::min(contents.size(), kV2ChunkSize);
    const auto written = sealer->SealChunk(contents.first(take), take == contents.size(),
                                           std::span(sealed).subspan(at));
    if (!written) {
      return std::unexpected(written.error());
    }
    at += *written;
    contents = contents.subspan(take);
  } while (!sealer->Done());
  return sealed;
}

}  // namespace

std::expected<base::Bytes, V2Error> SealV2(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> metadata,
                                           std::span<const std::uint8_t> contents) {
  return SealAll(V2Sealer::Start(key, metadata), contents);
}

std::expected<base::Bytes, V2Error> SealV2WithSaltForVectors(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> metadata,
    std::span<const std::uint8_t> contents, std::span<const std::uint8_t, kV2SaltSize> salt) {
  return SealAll(V2Sealer::StartWithSaltForVectors(key, metadata, salt), contents);
}

}  // namespace korvel::crypto
