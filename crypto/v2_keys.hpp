// What the v2 sealer and opener share: the keys derived for one drop, the header's layout, the
// chunk nonces, and an AES-256-GCM context keyed once and given a nonce per message, so sealing
// or opening a chunk allocates nothing.
//
// Failures of the cipher library come back as kInternal; a tag that does not verify as false.
// Key material is wiped on destruction. Each object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "crypto/v2_format.hpp"

struct evp_cipher_ctx_st;

namespace korvel::crypto {

using V2Key = std::array<std::uint8_t, kV2KeySize>;
using V2Nonce = std::array<std::uint8_t, 12>;
using V2Header = std::array<std::uint8_t, kV2HeaderSize>;

// The drop key checked for its length and copied.
std::expected<V2Key, V2Error> V2KeyFrom(std::span<const std::uint8_t> key);

// The three keys of one drop: HKDF-SHA-256 over the drop key and the header's salt.
struct V2Keys {
  V2Key commitment;
  V2Key metadata;
  V2Key contents;

  V2Keys() = default;
  V2Keys(const V2Keys&) = delete;
  V2Keys& operator=(const V2Keys&) = delete;
  ~V2Keys();
};
std::expected<void, V2Error> DeriveV2Keys(const V2Key& key,
                                          std::span<const std::uint8_t, kV2SaltSize> salt,
                                          V2Keys& out);

// Header fields at their offsets; the length is big-endian.
V2Header BuildV2Header(std::span<const std::uint8_t, kV2SaltSize> salt, const V2Key& commitment,
                       std::uint32_t metadataLength);
inline constexpr std::size_t kV2SaltOffset = 8;
inline constexpr std::size_t kV2CommitmentOffset = 40;
inline constexpr std::size_t kV2LengthOffset = 72;

// 11-byte big-endian chunk index, then 1 for the last chunk, 0 for any other.
V2Nonce V2ChunkNonce(std::uint64_t index, bool last);

// AES-256-GCM keyed once. Seal writes ciphertext | tag (in.size() + 16 bytes) to `out`; Open
// reads ciphertext | tag from `in` and writes the plaintext (in.size() - 16 bytes) to `out`.
// `out` may be `in` itself.
class V2Gcm {
 public:
  static std::expected<V2Gcm, V2Error> Create(const V2Key& key, bool sealing);

  V2Gcm(V2Gcm&&) noexcept;
  V2Gcm& operator=(V2Gcm&&) noexcept;
  ~V2Gcm();

  bool Seal(const V2Nonce& nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> in, std::uint8_t* out);
  bool Open(const V2Nonce& nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> in, std::uint8_t* out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  explicit V2Gcm(evp_cipher_ctx_st* ctx);
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace korvel::crypto
