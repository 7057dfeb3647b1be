// TrackedReader counts the bytes of one transfer and redraws a one-line progress bar after every
// read, so the user sees an upload or download move.
//
// It works both ways round: Read() pulls from an in-memory source (an upload body handed to the
// HTTP client), Count() records bytes pushed by the HTTP client (a download). Either way each call,
// including the final one that delivers no bytes, redraws the line once. Nothing here fails.
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace korvel::client {

// Whether the progress line carries colour codes; plain for a user who has asked for no colour.
enum class ProgressStyle { kColour, kPlain };

// The progress line for `bytesRead` of `total` bytes: carriage return, cyan bar of 20 cells,
// percentage with two decimals, colour reset, and a newline exactly when the two are equal.
// Past the total the bar stays full and the percentage is shown as computed. kPlain leaves out
// the two colour codes and nothing else.
std::string ProgressLine(std::int64_t bytesRead, std::int64_t total,
                         ProgressStyle style = ProgressStyle::kColour);

class TrackedReader {
 public:
  // Pull side: Read() hands out the bytes of `source`, which must outlive the reader.
  TrackedReader(std::string_view source, std::int64_t total, std::ostream& out,
                ProgressStyle style = ProgressStyle::kColour);
  // Push side: the bytes arrive elsewhere and are reported with Count().
  TrackedReader(std::int64_t total, std::ostream& out,
                ProgressStyle style = ProgressStyle::kColour);

  // Copies the next bytes of the source into `p`, counts them and redraws; returns how many were
  // copied, 0 at the end of the source.
  std::size_t Read(std::span<char> p);
  // Records one delivery of `count` bytes (0 for the end of data) and redraws.
  void Count(std::size_t count);

  std::int64_t BytesRead() const { return bytesRead_; }
  std::int64_t Total() const { return total_; }

 private:
  void printProgress();

  std::string_view source_;
  std::size_t offset_ = 0;
  std::int64_t total_;
  std::int64_t bytesRead_ = 0;
  std::ostream& out_;
  ProgressStyle style_;
};

}  // namespace korvel::client
