// Opens a v2 drop fed in pieces of any size, as they arrive from the network, and hands out the
// plaintext in pieces: first the metadata plaintext (so the caller learns the name and size
// before any contents), then each chunk's contents as soon as the chunk is complete.
//
// Use:
//   auto opener = V2Opener::Start(key);
//   for each piece received:
//     while (!piece.empty()) {
//       auto out = opener->Feed(piece);            // error: stop, discard what was written
//       piece = piece.subspan(out->consumed);
//       if (out->kind == V2Opener::Output::kMetadata) {
//         read name and size from out->bytes; opener->ExpectSize(size);
//       } else if (out->kind == V2Opener::Output::kContents) {
//         write out->bytes;
//       }
//     }
//   at the end of the stream: opener->Finish();    // error: truncated; the contents are invalid
//
// The caller must give the contents' size (from the metadata; this module does not read JSON)
// with ExpectSize before feeding on past the metadata. The size fixes where each chunk ends and
// which chunk is last, so a chunk opens as soon as its bytes are in, bytes beyond the last chunk
// fail at once (kTrailing), and a stream that ends early fails in Finish (kTruncated). Contents
// longer or shorter than the size make a chunk fail to open (kCorrupt): each chunk opens only
// at its own index and with its own last-chunk flag.
//
// Checks, in order: the magic (kNotV2), the key commitment, compared in constant time before
// anything is opened (kWrongKey), the metadata length (kCorrupt, kTooLarge), the metadata's tag
// (kCorrupt), the size (kTooLarge), each chunk's tag (kCorrupt), and the stream's end (kTrailing,
// kTruncated). Until Finish succeeds, contents handed out are authentic chunk by chunk but may
// be cut short. An opener that failed stays failed. Memory: one sealed chunk's buffer. Key
// material is wiped when the opener is destroyed. An opener is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "crypto/v2_format.hpp"

namespace korvel::crypto {

class V2Opener {
 public:
  // What one Feed produced.
  struct Output {
    enum Kind { kNothing, kMetadata, kContents };
    std::size_t consumed = 0;  // bytes taken from the front of the input
    Kind kind = kNothing;
    // The metadata plaintext or a chunk's contents (never empty for kContents); valid until the
    // next call on the opener.
    std::span<const std::uint8_t> bytes;
  };

  // Fails with kKeyLength on a key that is not 32 bytes.
  static std::expected<V2Opener, V2Error> Start(std::span<const std::uint8_t> key);

  V2Opener(V2Opener&&) noexcept;
  V2Opener& operator=(V2Opener&&) noexcept;
  ~V2Opener();

  // Takes bytes from the front of `input` until the input is used up or something opened; call
  // again with the rest. Takes everything (and hands out nothing) only when it needs more bytes.
  std::expected<Output, V2Error> Feed(std::span<const std::uint8_t> input);

  // The contents' size as the metadata states it. Call once, after the metadata is out and before
  // feeding on. Fails with kTooLarge beyond 2^32 chunks and kUsage when called at another time.
  std::expected<void, V2Error> ExpectSize(std::uint64_t contentsSize);

  // The stream has ended: succeeds only if it ended right after the last chunk.
  std::expected<void, V2Error> Finish();

  // Contents bytes handed out so far.
  std::uint64_t ContentsOpened() const;

 private:
  struct State;
  explicit V2Opener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvel::crypto
