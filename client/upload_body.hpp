// The body of an upload, made from the file as the HTTP client pulls it: read, encoded and sealed
// piece by piece, so memory stays the same whatever the file's size. A bundle (any PlainSource)
// always goes as a chunked drop, its metadata marked as one. A file whose record, under
// its name, seals to no more than kMaxSealedTextSize bytes becomes that sealed text (the record's
// JSON text, sealed, in base64: byte for byte what the whole-file path made); a larger one a
// chunked drop of raw bytes, with the name and size in its sealed metadata.
//
// The file must keep the size it had when it was opened: one that shrinks or grows while it is
// read fails the body instead of sending a drop with other contents than announced. A file that
// is no regular file (a pipe) has no size to go by: it is read whole first, up to kMaxFileSize.
// Failures carry a kind; after one, Read gives kAbortBody. One thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/plain_source.hpp"
#include "client/transport.hpp"

namespace korvel::client {

class UploadBody {
 public:
  // Opens the file (a file without a size is read whole here), so that one that cannot be read
  // at all fails before anything is sent.
  static std::expected<UploadBody, UploadFailure> Open(const std::string& path);
  // A bundle's tar, holding `files` regular files.
  static UploadBody ForBundle(std::unique_ptr<PlainSource> tar, std::uint64_t files);

  UploadBody(UploadBody&&) noexcept;
  UploadBody& operator=(UploadBody&&) noexcept;
  ~UploadBody();

  // Whether the file goes as a chunked drop, and the body's type; known once Seal has the name.
  bool Chunked() const;
  const char* ContentType() const;

  // Chooses the format and sets up sealing under `key` with the record's or the metadata's name.
  std::expected<void, UploadFailure> Seal(std::string_view name, std::span<const std::uint8_t> key);

  // Fills `out` with the next bytes of the body: a BodySource.
  std::size_t Read(std::span<char> out);
  // Why Read gave kAbortBody.
  const UploadFailure* Failure() const;

  // What the progress line counts: the sealed text's bytes, or for a chunked drop the file's.
  std::int64_t ProgressTotal() const;
  // How far the last Read took the count.
  std::size_t LastProgress() const;

 private:
  struct State;
  explicit UploadBody(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvel::client
