/*
 * Wraps OpenSSL's one-shot digest, its HKDF and its constant-time comparison behind spans and
 * error texts. Nothing is kept between calls: each derivation fetches the algorithm, builds a
 * context and a parameter list that points into the caller's buffers, and releases the handles on
 * return.
 */
#include "crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace korvel::crypto {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  // Freeing also wipes the key material the context holds.
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

}  // namespace

std::expected<Sha256Digest, std::string> Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest;
  unsigned int length = 0;
  // The reported length must also be 32, so a digest that was not fully written is never returned.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::unexpected(std::string("digest: SHA-256 failed"));
  }
  return digest;
}

std::expected<void, std::string> HkdfSha256(std::span<const std::uint8_t> ikm,
                                            std::span<const std::uint8_t> salt,
                                            std::string_view info, std::span<std::uint8_t> out) {
  const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  // A failed fetch leaves this null as well, so the one check below covers both steps. Being
  // declared after the algorithm handle, the context is freed before it.
  const std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) {
    return std::unexpected(std::string("digest: cannot set up HKDF"));
  }
  // OSSL_PARAM wants non-const pointers but only reads through them.
  char digestName[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. The marker lands at index 4 with a salt
  // and at index 3 without one.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  // A size of 0 makes OpenSSL measure the text with strlen.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  // Left out, the salt is hash-length zero bytes, which is what an empty salt means.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // The output length is passed as it stands: a request over 8,160 bytes (255 × 32) makes the
  // derivation fail.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    return std::unexpected(std::string("digest: HKDF failed"));
  }
  return {};
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The lengths must be compared first, because CRYPTO_memcmp reads a.size() bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvel::crypto
