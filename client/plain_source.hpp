// What an upload is made of before it is sealed: the bytes of a file, or of a bundle made as it
// is read, pulled in order, with their size known before the first byte. A source is held to
// that size: one that would give fewer or more bytes fails instead of sending other contents than
// announced. Failures carry a kind, and the path concerned where it is not the one the user
// named. One thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace korvel::client {

struct UploadFailure {
  enum class Kind {
    kRead,      // the file cannot be read, or changed while it was read
    kTooLarge,  // a file without a size (a pipe) gave more than kMaxFileSize bytes
    kSeal,      // sealing failed: an internal failure
  };
  Kind kind;
  std::string message;
  std::string path = {};  // inside a bundle: the file concerned
};

class PlainSource {
 public:
  virtual ~PlainSource() = default;

  virtual std::uint64_t Size() const = 0;
  virtual std::uint64_t Remaining() const = 0;
  // Fills all of `out`, which is no longer than Remaining().
  virtual std::expected<void, UploadFailure> Read(std::span<std::uint8_t> out) = 0;
  // After the last byte: the source must end there.
  virtual std::expected<void, UploadFailure> CheckEnd() = 0;
};

}  // namespace korvel::client
