// Sealing and opening against a bare AES-256-GCM pass over the same bytes: the difference is
// what base64 and our own copying cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "bench/bench_data.hpp"
#include "crypto/base64.hpp"
#include "crypto/cipher.hpp"
#include "crypto/v2_opener.hpp"
#include "crypto/v2_sealer.hpp"

namespace {

using korvel::base::Bytes;
using korvel::bench::BenchBytes;
using korvel::bench::BenchSizes;
using korvel::bench::FailOn;
using korvel::bench::SetThroughput;
using korvel::crypto::Base64Alphabet;

const Bytes& BenchKey() {
  static const Bytes key = BenchBytes(32);
  return key;
}

Bytes V2BenchMetadata() {
  const std::string_view text = R"({"filename":"bench.bin","size":0})";
  return Bytes(text.begin(), text.end());
}

// The floor for anything that must touch every byte once: one copy into a ready buffer.
void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Bytes in = BenchBytes(n);
  Bytes out(n);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetThroughput(state);
}

// One whole single-shot GCM operation as any caller must do it: context, key schedule,
// the pass over the bytes, the tag. The output buffer is ready beforehand.
void GcmPass(benchmark::State& state, bool sealing) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Bytes in = BenchBytes(n);
  Bytes out(n);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, BenchKey().data(), nonce.data(),
                                sealing ? 1 : 0) == 1 &&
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
    FailOn(!ok, state, "EVP failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetThroughput(state);
}

void BM_BareGcmSeal(benchmark::State& state) { GcmPass(state, true); }
void BM_BareGcmOpen(benchmark::State& state) { GcmPass(state, false); }

void BM_Encrypt(benchmark::State& state) {
  const Bytes data = BenchBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = korvel::crypto::Encrypt(data, BenchKey());
    FailOn(!text, state, "Encrypt failed");
    benchmark::DoNotOptimize(text->data());
  }
  SetThroughput(state);
}

// A fresh copy of the text, opened in place.
void BM_Decrypt(benchmark::State& state) {
  const Bytes data = BenchBytes(static_cast<std::size_t>(state.range(0)));
  const std::string text = *korvel::crypto::Encrypt(data, BenchKey());
  for (auto _ : state) {
    auto plain = korvel::crypto::Decrypt(text, BenchKey());
    FailOn(!plain, state, "Decrypt failed");
    benchmark::DoNotOptimize(plain->data());
  }
  SetThroughput(state);
}

// What get does: the text lands in a buffer of its own and is opened there. The copy into the
// buffer is timed too (it stands for the download), so this is an upper bound.
void BM_DecryptInPlace(benchmark::State& state) {
  const Bytes data = BenchBytes(static_cast<std::size_t>(state.range(0)));
  const std::string text = *korvel::crypto::Encrypt(data, BenchKey());
  std::string buffer(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(buffer.data(), text.data(), text.size());
    auto plain = korvel::crypto::DecryptInPlace(buffer, BenchKey());
    FailOn(!plain, state, "DecryptInPlace failed");
    benchmark::DoNotOptimize(plain->data());
  }
  SetThroughput(state);
}

// The chunked format as send runs it: a fresh sealer (salt, key derivation, sealed metadata),
// then every chunk sealed into a buffer that is ready beforehand.
void BM_V2Seal(benchmark::State& state) {
  const Bytes data = BenchBytes(static_cast<std::size_t>(state.range(0)));
  const Bytes metadata = V2BenchMetadata();
  Bytes out(korvel::crypto::V2SealedSize(data.size(), metadata.size()));
  for (auto _ : state) {
    auto sealer = korvel::crypto::V2Sealer::Start(BenchKey(), metadata);
    FailOn(!sealer, state, "V2Sealer::Start failed");
    std::span<std::uint8_t> rest = std::span(out).subspan(sealer->Prefix().size());
    std::span<const std::uint8_t> plain = data;
    do {
      const std::size_t take = std::min(plain.size(), korvel::crypto::kV2ChunkSize);
      const auto written = sealer->SealChunk(plain.first(take), take == plain.size(), rest);
      FailOn(!written, state, "SealChunk failed");
      rest = rest.subspan(*written);
      plain = plain.subspan(take);
    } while (!sealer->Done());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetThroughput(state);
}

// Opening fed in pieces of `piece` bytes (0: all at once); the plaintext is only looked at.
void V2Open(benchmark::State& state, std::size_t piece) {
  const Bytes data = BenchBytes(static_cast<std::size_t>(state.range(0)));
  const Bytes metadata = V2BenchMetadata();
  const Bytes sealed = *korvel::crypto::SealV2(BenchKey(), metadata, data);
  for (auto _ : state) {
    auto opener = korvel::crypto::V2Opener::Start(BenchKey());
    FailOn(!opener, state, "V2Opener::Start failed");
    for (std::span<const std::uint8_t> rest = sealed; !rest.empty();) {
      auto input = rest.first(piece == 0 ? rest.size() : std::min(piece, rest.size()));
      rest = rest.subspan(input.size());
      while (!input.empty()) {
        const auto out = opener->Feed(input);
        FailOn(!out, state, "Feed failed");
        if (out->kind == korvel::crypto::V2Opener::Output::kMetadata) {
          FailOn(!opener->ExpectSize(data.size()), state, "ExpectSize failed");
        }
        benchmark::DoNotOptimize(out->bytes.data());
        input = input.subspan(out->consumed);
      }
    }
    FailOn(!opener->Finish(), state, "Finish failed");
  }
  SetThroughput(state);
}

void BM_V2Open(benchmark::State& state) { V2Open(state, 0); }
// As get receives a download: in the 16 KiB pieces the HTTP client hands over.
void BM_V2OpenPieces(benchmark::State& state) { V2Open(state, 16384); }

void BM_Base64Encode(benchmark::State& state) {
  const Bytes data = BenchBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = korvel::crypto::Base64Encode(data, Base64Alphabet::kUrlSafe);
    benchmark::DoNotOptimize(text.data());
  }
  SetThroughput(state);
}

// Throughput counts the decoded bytes, as for encoding.
void BM_Base64Decode(benchmark::State& state) {
  const Bytes data = BenchBytes(static_cast<std::size_t>(state.range(0)));
  const std::string text = korvel::crypto::Base64Encode(data, Base64Alphabet::kUrlSafe);
  for (auto _ : state) {
    auto bytes = korvel::crypto::Base64Decode(text, Base64Alphabet::kUrlSafe);
    FailOn(!bytes, state, "decode failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  SetThroughput(state);
}

BENCHMARK(BM_Memcpy)->Apply(BenchSizes);
BENCHMARK(BM_BareGcmSeal)->Apply(BenchSizes);
BENCHMARK(BM_Encrypt)->Apply(BenchSizes);
BENCHMARK(BM_BareGcmOpen)->Apply(BenchSizes);
BENCHMARK(BM_Decrypt)->Apply(BenchSizes);
BENCHMARK(BM_DecryptInPlace)->Apply(BenchSizes);
BENCHMARK(BM_V2Seal)->Apply(BenchSizes);
BENCHMARK(BM_V2Open)->Apply(BenchSizes);
BENCHMARK(BM_V2OpenPieces)->Apply(BenchSizes);
BENCHMARK(BM_Base64Encode)->Apply(BenchSizes);
BENCHMARK(BM_Base64Decode)->Apply(BenchSizes);

}  // namespace
