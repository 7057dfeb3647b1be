// Sealing and opening against a bare AES-256-GCM pass over the same bytes: the difference is
// what base64 and our own copying cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "crypto/base64.hpp"
#include "crypto/cipher.hpp"

namespace {

using korvel::crypto::Base64Alphabet;
using korvel::crypto::Bytes;

Bytes payload(std::size_t n) {
  Bytes bytes(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

const Bytes& benchKey() {
  static const Bytes key = payload(32);
  return key;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20);
}

void setThroughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void failOn(bool bad, benchmark::State& state, const char* what) {
  if (bad) {
    state.SkipWithError(what);
  }
}

// One whole single-shot GCM operation as any caller must do it: context, key schedule,
// the pass over the bytes, the tag. The output buffer is ready beforehand.
void gcmPass(benchmark::State& state, bool sealing) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Bytes in = payload(n);
  Bytes out(n);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, benchKey().data(),
                                nonce.data(), sealing ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n)) == 1;
    if (sealing) {
      ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
    } else {
      // The tag does not match the bytes; the final check runs all the same.
      ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1;
      benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, out.data() + len, &len));
    }
    EVP_CIPHER_CTX_free(ctx);
    failOn(!ok, state, "EVP failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setThroughput(state);
}

void BM_BareGcmSeal(benchmark::State& state) { gcmPass(state, true); }
void BM_BareGcmOpen(benchmark::State& state) { gcmPass(state, false); }

void BM_Encrypt(benchmark::State& state) {
  const Bytes data = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = korvel::crypto::Encrypt(data, benchKey());
    failOn(!text, state, "Encrypt failed");
    benchmark::DoNotOptimize(text->data());
  }
  setThroughput(state);
}

void BM_Decrypt(benchmark::State& state) {
  const Bytes data = payload(static_cast<std::size_t>(state.range(0)));
  const std::string text = *korvel::crypto::Encrypt(data, benchKey());
  for (auto _ : state) {
    auto plain = korvel::crypto::Decrypt(text, benchKey());
    failOn(!plain, state, "Decrypt failed");
    benchmark::DoNotOptimize(plain->data());
  }
  setThroughput(state);
}

void BM_Base64Encode(benchmark::State& state) {
  const Bytes data = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = korvel::crypto::Base64Encode(data, Base64Alphabet::kUrlSafe);
    benchmark::DoNotOptimize(text.data());
  }
  setThroughput(state);
}

// Throughput counts the decoded bytes, as for encoding.
void BM_Base64Decode(benchmark::State& state) {
  const Bytes data = payload(static_cast<std::size_t>(state.range(0)));
  const std::string text = korvel::crypto::Base64Encode(data, Base64Alphabet::kUrlSafe);
  for (auto _ : state) {
    auto bytes = korvel::crypto::Base64Decode(text, Base64Alphabet::kUrlSafe);
    failOn(!bytes, state, "decode failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  setThroughput(state);
}

BENCHMARK(BM_BareGcmSeal)->Apply(sizes);
BENCHMARK(BM_Encrypt)->Apply(sizes);
BENCHMARK(BM_BareGcmOpen)->Apply(sizes);
BENCHMARK(BM_Decrypt)->Apply(sizes);
BENCHMARK(BM_Base64Encode)->Apply(sizes);
BENCHMARK(BM_Base64Decode)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
