/*
 * Seals plaintext into base64 text with AES-GCM through OpenSSL's EVP interface and opens it
 * again, in one go or piece by piece. Sealing has one path: Encrypt runs a Sealer over its whole
 * input. Opening has two: Decrypt copies the text and calls DecryptInPlace, while Opener carries
 * an unfinished nonce and a possible tag from one piece to the next. Sealer and Opener keep their
 * progress in a State that is dropped at Finish or when Add fails; without it, Add and Finish
 * return an error. The order is Start, any number of Adds, then Finish once.
 */
#include "crypto/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/huge_pages.hpp"
#include "crypto/random.hpp"

namespace korvel::crypto {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Ties the literal 12 and 16 in the header to the sizes used here: for an empty plaintext both
// sides come to 28 bytes, which is 40 characters.
static_assert(SealedTextLength(0) == Base64EncodedLength(kNonceSize + kTagSize));
constexpr const char* kAuthenticationFailed = "cipher: message authentication failed";

// EVP counts in int; anything longer goes through in slices of this size.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

// Sealing runs through a small buffer that stays in cache and is encoded straight into the
// output text; a multiple of three bytes encodes without padding.
constexpr std::size_t kSealChunk = 3 * 8192;

struct CipherCtxFree {
  // Freeing also wipes the key schedule the context holds.
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The returned cipher is a static object of OpenSSL's, so nobody frees it. DecodeKeyText also
// calls this just to check a length.
std::expected<const EVP_CIPHER*, std::string> GcmForKey(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return std::unexpected("cipher: invalid key size " + std::to_string(keySize) +
                             " (want 16, 24 or 32 bytes)");
  }
}

// A GCM context keyed and given its 12-byte nonce (the mode's default nonce size).
std::expected<CipherCtx, std::string> StartGcm(const EVP_CIPHER* cipher,
                                               std::span<const std::uint8_t> key,
                                               const std::uint8_t* nonce, bool sealing) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return std::unexpected(std::string("cipher: cannot allocate a cipher context"));
  }
  // With a null nonce only the key is set; Opener::Start relies on this and hands the nonce over
  // in a second init call.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce, sealing ? 1 : 0) != 1) {
    return std::unexpected(std::string("cipher: cannot set up AES-GCM"));
  }
  return ctx;
}

// Runs `len` bytes through the cipher; GCM writes exactly as many as it reads.
bool Update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  // Input and output advance by the same offset, so the two pointers may be equal. A length of 0
  // makes no EVP call at all, which keeps the possibly null pointer of an empty span away from it.
  for (std::size_t done = 0; done < len;) {
    const std::size_t step = std::min(len - done, kMaxUpdate);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(written) != step) {
      return false;
    }
    done += step;
  }
  return true;
}

// Opens ciphertext | tag where it lies; returns the plaintext's length.
std::expected<std::size_t, CipherError> OpenInPlace(const EVP_CIPHER* cipher,
                                                    std::span<const std::uint8_t> key,
                                                    const std::uint8_t* nonce,
                                                    std::span<std::uint8_t> sealed) {
  const auto authenticationFailed = [] {
    return std::unexpected(
        CipherError{CipherError::Kind::kAuthentication, std::string(kAuthenticationFailed)});
  };
  // Also keeps the subtraction below from wrapping around. It is reached with 12 to 27 decoded
  // bytes, which leave a body of 0 to 15.
  if (sealed.size() < kTagSize) {
    return authenticationFailed();
  }
  auto ctx = StartGcm(cipher, key, nonce, false);
  if (!ctx) {
    return std::unexpected(CipherError{CipherError::Kind::kInternal, std::move(ctx.error())});
  }
  // EVP allows input and output to coincide (not to overlap otherwise).
  const std::size_t length = sealed.size() - kTagSize;
  int finalBytes = 0;
  // The order matters: all ciphertext goes through first, then the expected tag is set, and the
  // final call compares it with the computed one. By then the plaintext already lies over the
  // ciphertext, so a mismatch must return the error and no length.
  if (!Update(ctx->get(), sealed.data(), sealed.data(), length) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                          sealed.data() + length) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), sealed.data() + length, &finalBytes) != 1) {
    return authenticationFailed();
  }
  return length;
}

}  // namespace

std::expected<base::Bytes, std::string> GenerateKey() {
  base::Bytes key(kKeySize);
  SecureRandomBytes(key);
  return key;
}

// What a sealing carries between calls. `text` holds encoded output not yet handed out, and the
// first `pending` bytes of `chunk` are sealed but not encoded.
struct Sealer::State {
  CipherCtx ctx;
  std::string text;
  // Sealed bytes not yet encoded: up to two left over from the last piece (the text grows by
  // whole groups of three), then the newly sealed ones.
  std::array<std::uint8_t, kSealChunk + kTagSize> chunk;
  // The initializer runs even though Start creates the state without zeroing `chunk`.
  std::size_t pending = 0;

  // Appends the first `count` bytes of `chunk` to the text as base64 and leaves `pending` to the
  // caller. Before the last call `count` has to be a multiple of three, or padding would land in
  // the middle of the text: Start passes 12, Add rounds down, and Finish alone may end in "=".
  void emit(std::size_t count) {
    const std::size_t at = text.size();
    const std::size_t length = Base64EncodedLength(count);
    // The callback's size argument is not used: libstdc++ 12 passes the grown capacity there.
    text.resize_and_overwrite(at + length, [&](char* out, std::size_t) {
      Base64EncodeTo({chunk.data(), count}, Base64Alphabet::kUrlSafe, {out + at, length});
      return at + length;
    });
  }
};

Sealer::Sealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because destroying a unique_ptr needs the complete
// State. A moved-from sealer has a null state and behaves like a finished one.
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;
Sealer::~Sealer() = default;

std::expected<Sealer, std::string> Sealer::Start(std::span<const std::uint8_t> key,
                                                 std::size_t sizeHint) {
  const auto cipher = GcmForKey(key.size());
  if (!cipher) {
    return std::unexpected(cipher.error());
  }
  // The chunk is scratch space: not worth zeroing for every sealing.
  auto state = std::make_unique_for_overwrite<State>();
  static_assert(kNonceSize % 3 == 0 && kSealChunk % 3 == 0);
  // The nonce is drawn straight into the chunk because it is both the cipher's input and the first
  // output. It has to be encoded before the first Add, which writes sealed bytes over it.
  SecureRandomBytes({state->chunk.data(), kNonceSize});
  auto ctx = StartGcm(*cipher, key, state->chunk.data(), true);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  state->ctx = std::move(*ctx);
  // A hint of 16 reserves 12 + 16 + 16 = 44 bytes' worth, 60 characters. If the hint is too small,
  // the string grows as usual.
  base::ReserveLarge(state->text, Base64EncodedLength(kNonceSize + sizeHint + kTagSize));
  state->emit(kNonceSize);
  return Sealer(std::move(state));
}

std::expected<void, std::string> Sealer::Add(std::span<const std::uint8_t> piece) {
  if (!state_) {
    return std::unexpected(std::string("cipher: sealing is finished"));
  }
  State& s = *state_;
  while (!piece.empty()) {
    // At most two bytes are pending here, so there is always room and the loop moves forward.
    const std::size_t step = std::min(piece.size(), kSealChunk - s.pending);
    if (!Update(s.ctx.get(), s.chunk.data() + s.pending, piece.data(), step)) {
      // The cipher may have advanced part of the way, so the sealing cannot be resumed; dropping
      // the state makes later calls fail as well.
      state_.reset();
      return std::unexpected(std::string("cipher: sealing failed"));
    }
    s.pending += step;
    piece = piece.subspan(step);
    // Only whole groups of three are encoded. After a first piece of 24575 bytes, 24573 are
    // encoded and 2 stay; a second piece of 2 makes 4, of which 3 are encoded and 1 stays.
    const std::size_t whole = s.pending / 3 * 3;
    s.emit(whole);
    std::copy(s.chunk.begin() + static_cast<std::ptrdiff_t>(whole),
              s.chunk.begin() + static_cast<std::ptrdiff_t>(s.pending), s.chunk.begin());
    s.pending -= whole;
  }
  return {};
}

// The text handed out ends on a whole base64 group, so later text can simply be appended to it.
// Pending bytes stay behind until a later Add or Finish, and on a finished sealer `out` is left as
// it was.
void Sealer::MoveTextTo(std::string& out) {
  if (state_) {
    out += state_->text;
    state_->text.clear();
  }
}

std::expected<std::string, std::string> Sealer::Finish() {
  if (!state_) {
    return std::unexpected(std::string("cipher: sealing is finished"));
  }
  // Taking the state out first uses the sealer up on failure as well as success, and frees the
  // context on return.
  const std::unique_ptr<State> state = std::move(state_);
  int finalBytes = 0;
  std::uint8_t* end = state->chunk.data() + state->pending;
  // The tag exists only after the final call, which in GCM writes no bytes of its own. The tag
  // then goes right behind the pending bytes, so both are encoded together.
  if (EVP_EncryptFinal_ex(state->ctx.get(), end, &finalBytes) != 1 || finalBytes != 0 ||
      EVP_CIPHER_CTX_ctrl(state->ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          end) != 1) {
    return std::unexpected(std::string("cipher: sealing failed"));
  }
  // For a 16-byte plaintext one byte is pending, so 17 bytes become 24 characters ending in one
  // "=".
  state->emit(state->pending + kTagSize);
  // The text is a member of the state, not a local, so without the move it would be copied.
  return std::move(state->text);
}

std::expected<std::string, std::string> Encrypt(std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> key) {
  auto sealer = Sealer::Start(key, data.size());
  if (!sealer) {
    return std::unexpected(sealer.error());
  }
  // Empty data adds nothing, and the result is just nonce and tag.
  if (auto added = sealer->Add(data); !added) {
    return std::unexpected(added.error());
  }
  return sealer->Finish();
}

std::expected<std::span<std::uint8_t>, CipherError> DecryptInPlace(
    std::span<char> cryptoText, std::span<const std::uint8_t> key) {
  // Decoding in place works because base64 text is longer than the bytes it stands for.
  const auto decoded = Base64DecodeInPlace(cryptoText, Base64Alphabet::kUrlSafe);
  if (!decoded) {
    return std::unexpected(CipherError{CipherError::Kind::kNotBase64, decoded.error()});
  }
  const auto cipher = GcmForKey(key.size());
  if (!cipher) {
    return std::unexpected(CipherError{CipherError::Kind::kKeyLength, cipher.error()});
  }
  // Exactly 12 bytes pass this check; the empty body then fails in OpenInPlace as an
  // authentication error.
  if (*decoded < kNonceSize) {
    return std::unexpected(CipherError{CipherError::Kind::kTooShort, "ciphertext too short"});
  }
  auto* bytes = reinterpret_cast<std::uint8_t*>(cryptoText.data());
  // The nonce stays in front of the body, so deciphering in place does not overwrite it. The
  // returned view therefore starts 12 bytes into the buffer.
  const std::span<std::uint8_t> body(bytes + kNonceSize, *decoded - kNonceSize);
  const auto length = OpenInPlace(*cipher, key, bytes, body);
  if (!length) {
    return std::unexpected(length.error());
  }
  return body.first(*length);
}

// Decoded bytes fill `nonce` first and reach `held` only once all 12 are there. A byte is
// deciphered only when at least 16 more have followed it.
struct Opener::State {
  CipherCtx ctx;  // keyed at the start, given the nonce once it has arrived
  Base64StreamDecoder decoder{Base64Alphabet::kUrlSafe};
  base::Bytes decoded;  // scratch for one piece
  std::array<std::uint8_t, kNonceSize> nonce;
  std::size_t nonceFilled = 0;
  // The last bytes seen, held back because they may be the tag.
  std::array<std::uint8_t, kTagSize> held;
  std::size_t heldFilled = 0;
};

Opener::Opener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Opener::Opener(Opener&&) noexcept = default;
Opener& Opener::operator=(Opener&&) noexcept = default;
Opener::~Opener() = default;

std::expected<Opener, CipherError> Opener::Start(std::span<const std::uint8_t> key) {
  const auto cipher = GcmForKey(key.size());
  if (!cipher) {
    return std::unexpected(CipherError{CipherError::Kind::kKeyLength, cipher.error()});
  }
  auto ctx = StartGcm(*cipher, key, nullptr, false);
  if (!ctx) {
    return std::unexpected(CipherError{CipherError::Kind::kInternal, std::move(ctx.error())});
  }
  auto state = std::make_unique<State>();
  state->ctx = std::move(*ctx);
  return Opener(std::move(state));
}

std::expected<void, CipherError> Opener::Add(std::string_view text, base::Bytes& out) {
  if (!state_) {
    return std::unexpected(CipherError{CipherError::Kind::kInternal, "cipher: opener is used up"});
  }
  State& s = *state_;
  s.decoded.clear();
  if (auto added = s.decoder.Add(text, s.decoded); !added) {
    // Ends the opener, so that later calls cannot carry on past a gap in the text.
    state_.reset();
    return std::unexpected(CipherError{CipherError::Kind::kNotBase64, added.error()});
  }
  std::span<const std::uint8_t> bytes = s.decoded;
  if (s.nonceFilled < kNonceSize) {
    // With 5 nonce bytes present and 10 arriving, 7 complete the nonce and 3 go on as ciphertext
    // or tag.
    const std::size_t n = std::min(bytes.size(), kNonceSize - s.nonceFilled);
    std::copy_n(bytes.begin(), n, s.nonce.begin() + static_cast<std::ptrdiff_t>(s.nonceFilled));
    s.nonceFilled += n;
    bytes = bytes.subspan(n);
    // The null arguments keep the cipher and key set in Start. This runs once, before any Update,
    // since bytes are left over only when the nonce is full.
    if (s.nonceFilled == kNonceSize &&
        EVP_DecryptInit_ex(s.ctx.get(), nullptr, nullptr, nullptr, s.nonce.data()) != 1) {
      state_.reset();
      return std::unexpected(
          CipherError{CipherError::Kind::kInternal, "cipher: cannot set up AES-GCM"});
    }
  }
  // With 16 or fewer bytes in hand, all of them could still be the tag, so nothing is released.
  if (s.heldFilled + bytes.size() <= kTagSize) {
    std::ranges::copy(bytes, s.held.begin() + static_cast<std::ptrdiff_t>(s.heldFilled));
    s.heldFilled += bytes.size();
    return {};
  }
  // Everything but the last 16 bytes seen is ciphertext: the held bytes first, then the piece.
  const std::size_t release = s.heldFilled + bytes.size() - kTagSize;
  const std::size_t fromHeld = std::min(release, s.heldFilled);
  const std::size_t fromPiece = release - fromHeld;
  const std::size_t at = out.size();
  out.resize(at + release);
  // GCM depends on byte order, so the older held bytes must go through before the piece.
  if (!Update(s.ctx.get(), out.data() + at, s.held.data(), fromHeld) ||
      !Update(s.ctx.get(), out.data() + at + fromHeld, bytes.data(), fromPiece)) {
    state_.reset();
    return std::unexpected(CipherError{CipherError::Kind::kInternal, "cipher: opening failed"});
  }
  // What stays held: the unreleased held bytes, then the piece's unreleased tail.
  std::copy(s.held.begin() + static_cast<std::ptrdiff_t>(fromHeld),
            s.held.begin() + static_cast<std::ptrdiff_t>(s.heldFilled), s.held.begin());
  s.heldFilled -= fromHeld;
  const auto tail = bytes.subspan(fromPiece);
  std::ranges::copy(tail, s.held.begin() + static_cast<std::ptrdiff_t>(s.heldFilled));
  s.heldFilled += tail.size();
  return {};
}

std::expected<void, CipherError> Opener::Finish() {
  if (!state_) {
    return std::unexpected(CipherError{CipherError::Kind::kInternal, "cipher: opener is used up"});
  }
  const std::unique_ptr<State> state = std::move(state_);
  // The decoder's own end check comes first, so a cut-off base64 group is reported before a short
  // nonce, as in DecryptInPlace.
  if (auto finished = state->decoder.Finish(); !finished) {
    return std::unexpected(CipherError{CipherError::Kind::kNotBase64, finished.error()});
  }
  if (state->nonceFilled < kNonceSize) {
    return std::unexpected(CipherError{CipherError::Kind::kTooShort, "ciphertext too short"});
  }
  int finalBytes = 0;
  // EVP wants an output pointer, though GCM's final step writes nothing to it.
  std::uint8_t none[1];
  // The length test stands first so that a partly filled `held` is not used as a tag.
  if (state->heldFilled < kTagSize ||
      EVP_CIPHER_CTX_ctrl(state->ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                          state->held.data()) != 1 ||
      EVP_DecryptFinal_ex(state->ctx.get(), none, &finalBytes) != 1) {
    return std::unexpected(
        CipherError{CipherError::Kind::kAuthentication, std::string(kAuthenticationFailed)});
  }
  return {};
}

std::expected<base::Bytes, CipherError> Decrypt(std::string_view cryptoText,
                                                std::span<const std::uint8_t> key) {
  base::Bytes buffer;
  base::ReserveLarge(buffer, cryptoText.size());
  buffer.assign(cryptoText.begin(), cryptoText.end());
  const auto opened = DecryptInPlace({reinterpret_cast<char*>(buffer.data()), buffer.size()}, key);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  // The plaintext follows the nonce: moved to the front, the buffer becomes the result.
  std::memmove(buffer.data(), opened->data(), opened->size());
  buffer.resize(opened->size());
  return buffer;
}

std::string EncodeKeyText(std::span<const std::uint8_t> key) {
  return Base64Encode(key, Base64Alphabet::kUrlSafe);
}

std::expected<base::Bytes, std::string> DecodeKeyText(std::string_view text) {
  auto key = Base64Decode(text, Base64Alphabet::kUrlSafe);
  if (!key) {
    return std::unexpected(key.error());
  }
  // Asking GcmForKey keeps the accepted lengths the same as those the cipher functions take.
  if (!GcmForKey(key->size())) {
    const std::size_t size = key->size();
    // The rejected bytes may still be most of a real key, so they are wiped before their memory is
    // freed; the size was saved for the message.
    OPENSSL_cleanse(key->data(), size);
    return std::unexpected("key: decodes to " + std::to_string(size) + " bytes, want 16, 24 or 32");
  }
  return key;
}

}  // namespace korvel::crypto
