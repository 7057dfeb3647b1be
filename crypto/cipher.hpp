// The sealed-text cipher: AES-GCM with a fresh 12-byte nonce per call, sealed bytes laid out as
// nonce | ciphertext | 16-byte tag, no associated data, carried as padded URL-safe base64.
//
// Keys of 16, 24 or 32 bytes select AES-128, -192 or -256; any other length is an error.
// Errors are returned, never printed. A failing random source ends the process (random.hpp).
// Key material held by these functions is wiped before they return. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"

namespace korvel::crypto {

inline constexpr std::size_t kKeySize = 32;

// The length of the sealed text of an n-byte plaintext: nonce (12 bytes) and tag (16 bytes)
// added, in base64.
constexpr std::size_t SealedTextLength(std::size_t plaintextSize) {
  return Base64EncodedLength(plaintextSize + 12 + 16);
}

// A fresh 32-byte drop key from the secure random source.
std::expected<base::Bytes, std::string> GenerateKey();

// Seals `data` under `key` and returns the sealed text.
std::expected<std::string, std::string> Encrypt(std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> key);

// Seals a plaintext handed over in pieces, exactly as Encrypt seals the pieces joined. Each
// piece is sealed and encoded as it comes, so the whole plaintext never needs to exist at once.
class Sealer {
 public:
  // Draws the nonce. `sizeHint`, the plaintext's expected size, only sizes the text's buffer.
  // Fails on a key AES cannot use.
  static std::expected<Sealer, std::string> Start(std::span<const std::uint8_t> key,
                                                  std::size_t sizeHint);

  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  ~Sealer();

  // Seals the next piece of the plaintext.
  std::expected<void, std::string> Add(std::span<const std::uint8_t> piece);

  // Moves the sealed text made so far to the end of `out`, for a caller that sends the text on
  // as it grows; Finish then returns only the rest.
  void MoveTextTo(std::string& out);

  // Seals the end and the tag and returns the sealed text. The sealer is used up.
  std::expected<std::string, std::string> Finish();

 private:
  struct State;
  explicit Sealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Why sealed text did not open. Callers branch on `kind`; `message` is the text shown.
struct CipherError {
  enum class Kind {
    kNotBase64,       // the text is not padded URL-safe base64: the decoder's error
    kKeyLength,       // the key is not 16, 24 or 32 bytes long
    kTooShort,        // fewer than the nonce's 12 bytes: "ciphertext too short"
    kAuthentication,  // wrong key, or bytes changed: "cipher: message authentication failed"
    kInternal,        // the cipher library could not be set up
  };
  Kind kind;
  std::string message;

  friend bool operator==(const CipherError&, const CipherError&) = default;
};

// Opens sealed text in its own buffer: the text is decoded and opened where it lies, and the
// plaintext is returned as a view into `cryptoText`. Checked in this order: the base64 text, the
// key's length, the length of the decoded bytes, the tag. The buffer's contents are unspecified
// afterwards, and on failure.
std::expected<std::span<std::uint8_t>, CipherError> DecryptInPlace(
    std::span<char> cryptoText, std::span<const std::uint8_t> key);

// Opens sealed text handed over in pieces cut anywhere, as DecryptInPlace opens it whole. The
// plaintext comes out as it is deciphered, before the tag at the end has been checked: none of
// it may be trusted, shown or published until Finish succeeds. A key AES cannot use fails Start;
// the text's errors come from Add or Finish, with DecryptInPlace's kinds. After an error the
// opener is of no further use.
class Opener {
 public:
  static std::expected<Opener, CipherError> Start(std::span<const std::uint8_t> key);

  Opener(Opener&&) noexcept;
  Opener& operator=(Opener&&) noexcept;
  ~Opener();

  // Decodes and deciphers the next piece of sealed text, appending its plaintext to `out`.
  std::expected<void, CipherError> Add(std::string_view text, base::Bytes& out);
  // Checks the end of the text and the tag.
  std::expected<void, CipherError> Finish();

 private:
  struct State;
  explicit Opener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens sealed text held elsewhere: DecryptInPlace on a copy, with its results and errors.
std::expected<base::Bytes, CipherError> Decrypt(std::string_view cryptoText,
                                                std::span<const std::uint8_t> key);

// The key's text form shown to users: padded URL-safe base64 (44 characters for 32 bytes).
std::string EncodeKeyText(std::span<const std::uint8_t> key);

// Reads a key text typed by a user. Fails on text that is not padded URL-safe base64 or that
// does not decode to 16, 24 or 32 bytes.
std::expected<base::Bytes, std::string> DecodeKeyText(std::string_view text);

}  // namespace korvel::crypto
