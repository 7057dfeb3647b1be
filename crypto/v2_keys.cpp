/*
 * Holds the building blocks that sealing and opening share: key derivation, the header layout,
 * chunk nonces and the AES-256-GCM calls. A drop key passes through V2KeyFrom, DeriveV2Keys turns
 * it and the salt into three keys, and V2Gcm::Create keys one context from one of them. Seal and
 * Open then restart that context with the nonce of the message at hand. Both directions rely on
 * identical bytes, so changing an info string, an offset or the nonce layout makes existing drops
 * unreadable.
 */
#include "crypto/v2_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "crypto/digest.hpp"

namespace korvel::crypto {
namespace {

// The info strings keep HKDF's outputs independent, so the commitment can stand in the open header
// without revealing the other two keys.
constexpr std::string_view kCommitmentInfo = "korvel v2 commitment";
constexpr std::string_view kMetadataInfo = "korvel v2 metadata";
constexpr std::string_view kContentsInfo = "korvel v2 contents";

// Every message is at most a sealed chunk or sealed metadata long, far below EVP's int limit.
constexpr std::size_t kMaxMessage = kV2MaxMetadataSize + kV2TagSize;
// The lengths are cast to int further down. Both sides of the first comparison come to 65,536 + 16
// = 65,552.
static_assert(kMaxMessage >= kV2SealedChunkSize && kMaxMessage < (std::size_t{1} << 30));

}  // namespace

std::expected<V2Key, V2Error> V2KeyFrom(std::span<const std::uint8_t> key) {
  if (key.size() != kV2KeySize) {
    return std::unexpected(
        V2Error{V2Error::Kind::kKeyLength,
                "v2 drop: the key is " + std::to_string(key.size()) + " bytes long, want 32"});
  }
  V2Key copy;
  std::copy(key.begin(), key.end(), copy.begin());
  return copy;
}

V2Keys::~V2Keys() {
  // A plain memset could be optimized away here, because the object dies right after.
  OPENSSL_cleanse(commitment.data(), commitment.size());
  OPENSSL_cleanse(metadata.data(), metadata.size());
  OPENSSL_cleanse(contents.data(), contents.size());
}

// Stops at the first failure, which can leave `out` partly filled, so the keys may be used only
// after success.
std::expected<void, V2Error> DeriveV2Keys(const V2Key& key,
                                          std::span<const std::uint8_t, kV2SaltSize> salt,
                                          V2Keys& out) {
  for (const auto& [info, target] :
       {std::pair{kCommitmentInfo, &out.commitment}, std::pair{kMetadataInfo, &out.metadata},
        std::pair{kContentsInfo, &out.contents}}) {
    if (auto derived = HkdfSha256(key, salt, info, *target); !derived) {
      return std::unexpected(V2Error{V2Error::Kind::kInternal, "v2 drop: " + derived.error()});
    }
  }
  return {};
}

V2Header BuildV2Header(std::span<const std::uint8_t, kV2SaltSize> salt, const V2Key& commitment,
                       std::uint32_t metadataLength) {
  V2Header header{};
  std::copy(kV2Magic.begin(), kV2Magic.end(), header.begin());
  std::copy(salt.begin(), salt.end(), header.begin() + kV2SaltOffset);
  std::copy(commitment.begin(), commitment.end(), header.begin() + kV2CommitmentOffset);
  for (std::size_t i = 0; i < 4; ++i) {
    // The shifts are 24, 16, 8 and 0: a length of 65,552 (0x00010010) is stored as 00 01 00 10.
    header[kV2LengthOffset + i] = static_cast<std::uint8_t>(metadataLength >> (24 - 8 * i));
  }
  return header;
}

// The index fills bytes 3 to 10 and bytes 0 to 2 stay zero. Index 258 as the last chunk gives byte
// 9 = 1, byte 10 = 2, byte 11 = 1. Because the flag is part of the nonce, a middle chunk cannot
// pass for the last one.
V2Nonce V2ChunkNonce(std::uint64_t index, bool last) {
  V2Nonce nonce{};
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[10 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  }
  nonce[11] = last ? 1 : 0;
  return nonce;
}

void V2Gcm::CtxFree::operator()(evp_cipher_ctx_st* ctx) const {
  // Freeing also wipes the key schedule.
  EVP_CIPHER_CTX_free(ctx);
}

V2Gcm::V2Gcm(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
V2Gcm::V2Gcm(V2Gcm&&) noexcept = default;
V2Gcm& V2Gcm::operator=(V2Gcm&&) noexcept = default;
V2Gcm::~V2Gcm() = default;

std::expected<V2Gcm, V2Error> V2Gcm::Create(const V2Key& key, bool sealing) {
  // Owned from the start, so the error return below frees the context.
  V2Gcm gcm(EVP_CIPHER_CTX_new());
  // The nonce comes with each message; 12 bytes is the mode's default length.
  if (!gcm.ctx_ || EVP_CipherInit_ex(gcm.ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                     nullptr, sealing ? 1 : 0) != 1) {
    return std::unexpected(V2Error{V2Error::Kind::kInternal, "v2 drop: cannot set up AES-GCM"});
  }
  return gcm;
}

bool V2Gcm::Seal(const V2Nonce& nonce, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t> in, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int length = 0;
  // The chain stops at the first failing call, and its order is GCM's: nonce, associated data,
  // message, final, tag. The null cipher and key keep what Create set. Ciphertext is as long as
  // the plaintext, so 100 bytes put the tag at 100 to 115.
  return in.size() <= kMaxMessage &&
         EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(),
                                           static_cast<int>(aad.size())) == 1) &&
         EVP_EncryptUpdate(ctx, out, &length, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, out + in.size(), &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kV2TagSize),
                             out + in.size()) == 1;
}

bool V2Gcm::Open(const V2Nonce& nonce, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t> in, std::uint8_t* out) {
  // Fewer than 16 bytes would make the subtraction below wrap around; exactly 16 is a sealed empty
  // message.
  if (in.size() < kV2TagSize || in.size() > kMaxMessage) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = ctx_.get();
  const std::size_t length = in.size() - kV2TagSize;
  // EVP takes the tag through a non-const pointer but only reads it.
  auto* tag = const_cast<std::uint8_t*>(in.data() + length);
  int written = 0;
  // Plaintext reaches `out` before the tag is checked by the final call, so on false the caller
  // must discard it. Opening in place leaves the tag intact, since the plaintext ends where the
  // tag begins.
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(),
                                           static_cast<int>(aad.size())) == 1) &&
         EVP_DecryptUpdate(ctx, out, &written, in.data(), static_cast<int>(length)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kV2TagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + length, &written) == 1;
}

}  // namespace korvel::crypto
