// The chunked sealed format (version 2): its constants, sizes, errors, and how a reader tells it
// from the version-1 sealed text by the first byte.
//
// A v2 drop is Header || SealedMetadata || Chunk_0 || ... || Chunk_last (docs/format.md):
//   header    magic (8) | salt (32) | key commitment (32) | sealed metadata length (4, big-endian)
//   metadata  the caller's metadata plaintext under AES-256-GCM, the header as associated data
//   chunks    65,536-byte plaintext chunks under AES-256-GCM, nonce = 11-byte counter | last flag
// Keys for the commitment, metadata and contents come from HKDF-SHA-256 over the drop key and
// the salt. Plain constants and constexpr functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace korvel::crypto {

inline constexpr std::array<std::uint8_t, 8> kV2Magic = {0x8B, 'K', 'O', 'R', 'V', 'E', 'L', 0x02};
inline constexpr std::size_t kV2KeySize = 32;
inline constexpr std::size_t kV2SaltSize = 32;
inline constexpr std::size_t kV2HeaderSize = 76;
inline constexpr std::size_t kV2TagSize = 16;
inline constexpr std::size_t kV2ChunkSize = 65536;
inline constexpr std::size_t kV2SealedChunkSize = kV2ChunkSize + kV2TagSize;
// The largest metadata plaintext, and so the largest sealed metadata: 65,552 bytes.
inline constexpr std::size_t kV2MaxMetadataSize = 65536;
// The chunk counter never wraps: at most 2^32 chunks (256 TiB of contents).
inline constexpr std::uint64_t kV2MaxChunks = std::uint64_t{1} << 32;

enum class SealedFormat { kV1, kV2 };

// The first byte of a v2 drop (0x8B) can never begin a v1 sealed text, which is base64 text.
constexpr SealedFormat SealedFormatOf(std::uint8_t firstByte) {
  return firstByte == kV2Magic[0] ? SealedFormat::kV2 : SealedFormat::kV1;
}

// Chunks of an n-byte contents: an empty contents is one empty chunk.
constexpr std::uint64_t V2ChunkCount(std::uint64_t contentsSize) {
  return contentsSize == 0 ? 1 : (contentsSize - 1) / kV2ChunkSize + 1;
}

// The whole drop's length for contents of `contentsSize` bytes and a metadata plaintext of
// `metadataSize` bytes.
constexpr std::uint64_t V2SealedSize(std::uint64_t contentsSize, std::size_t metadataSize) {
  return kV2HeaderSize + metadataSize + kV2TagSize + contentsSize +
         kV2TagSize * V2ChunkCount(contentsSize);
}

// Why sealing or opening failed. Callers branch on `kind`; `message` is a short text.
struct V2Error {
  enum class Kind {
    kKeyLength,     // the key is not 32 bytes
    kNotV2,         // the bytes do not begin with the v2 magic
    kWrongKey,      // the key commitment does not match: a wrong key (nothing was opened)
    kCorrupt,       // a malformed header, or sealed metadata or a chunk that does not open:
                    // changed, reordered, duplicated or from another drop
    kTruncated,     // the stream ended before the last chunk was complete
    kTrailing,      // bytes follow the last chunk
    kTooLarge,      // metadata over 65,536 bytes, or contents of more than 2^32 chunks
    kUsage,         // the caller broke the calling contract (chunk sizes, order, a missing size)
    kInternal,      // the cipher library failed
  };
  Kind kind;
  std::string message;

  friend bool operator==(const V2Error&, const V2Error&) = default;
};

}  // namespace korvel::crypto
