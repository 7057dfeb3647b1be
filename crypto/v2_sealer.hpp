// Seals a v2 drop chunk by chunk: the sealer gives the prefix (header and sealed metadata) at
// once, then seals each 65,536-byte chunk of the contents as the caller hands it over, the last
// one flagged as last. Nothing is allocated per chunk: the output goes to the caller's span or
// to one buffer the sealer reuses.
//
// Errors carry a V2Error kind: kKeyLength, kTooLarge (metadata over 65,536 bytes, more than 2^32
// chunks), kUsage (a chunk of the wrong size, sealing after the last chunk), kInternal. A sealer
// that failed stays failed. Key material is wiped when the sealer is destroyed. A sealer is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "crypto/v2_format.hpp"

namespace korvel::crypto {

class V2Sealer {
 public:
  // Draws a fresh salt and seals the metadata. `metadata` is the metadata record's plaintext as
  // the caller wrote it (the JSON text with the name and size); it is not read here.
  static std::expected<V2Sealer, V2Error> Start(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> metadata);

  // Start with the salt given instead of drawn: for test vectors only. A drop sealed with a salt
  // that is not fresh shares its keys with every other drop under that key and salt.
  static std::expected<V2Sealer, V2Error> StartWithSaltForVectors(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> metadata,
      std::span<const std::uint8_t, kV2SaltSize> salt);

  V2Sealer(V2Sealer&&) noexcept;
  V2Sealer& operator=(V2Sealer&&) noexcept;
  ~V2Sealer();

  // The drop's first bytes: header and sealed metadata. Valid as long as the sealer.
  std::span<const std::uint8_t> Prefix() const;

  // Seals the next chunk into `out` and returns the count of bytes written: plaintext.size() +
  // kV2TagSize, which `out` must hold. `out` may start at `plaintext`'s first byte (sealing in
  // place) but must not overlap it otherwise. Every chunk but the last holds exactly
  // kV2ChunkSize bytes; the last holds 1 to kV2ChunkSize, or none when it is the only chunk.
  std::expected<std::size_t, V2Error> SealChunk(std::span<const std::uint8_t> plaintext, bool last,
                                                std::span<std::uint8_t> out);

  // The same, into a buffer the sealer owns: the view is valid until the next call.
  std::expected<std::span<const std::uint8_t>, V2Error> SealChunk(
      std::span<const std::uint8_t> plaintext, bool last);

  // Whether the last chunk has been sealed.
  bool Done() const;

 private:
  struct State;
  explicit V2Sealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A whole drop sealed in memory: prefix and every chunk. For tests, tools and benchmarks; the
// client streams with V2Sealer instead.
std::expected<base::Bytes, V2Error> SealV2(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> metadata,
                                           std::span<const std::uint8_t> contents);

// SealV2 with the salt given: for test vectors only, as StartWithSaltForVectors.
std::expected<base::Bytes, V2Error> SealV2WithSaltForVectors(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> metadata,
    std::span<const std::uint8_t> contents, std::span<const std::uint8_t, kV2SaltSize> salt);

}  // namespace korvel::crypto
