/*
 * Draws a text progress bar and keeps the running count behind it. Read() copies from the source
 * and then goes through Count(), the entry point for bytes delivered elsewhere, so both ways add
 * to one count and redraw through ProgressLine(). The output stream is held by reference and must
 * outlive the reader.
 */
#include "client/tracked_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace korvel::client {

namespace {
constexpr int kBarCells = 20;
}

std::string ProgressLine(std::int64_t bytesRead, std::int64_t total, ProgressStyle style) {
  // Callers promise a total of at least 1; never divide by zero if one slips through.
  const double percent = static_cast<double>(bytesRead) /
                         static_cast<double>(std::max<std::int64_t>(total, 1)) * 100.0;
  // Truncate toward zero, then keep the bar inside its cells however far the count overshoots.
  const double cells = std::clamp(percent / 100.0 * kBarCells, 0.0, static_cast<double>(kBarCells));
  const int filled = static_cast<int>(cells);

  std::string bar(static_cast<std::size_t>(filled), '=');
  bar.append(static_cast<std::size_t>(kBarCells - filled), '-');

  // Ample for a 64-bit count: even 2^63 bytes over a total of 1 give 21 digits before the point.
  char number[64];
  std::snprintf(number, sizeof number, "%.2f", percent);

  const bool colour = style == ProgressStyle::kColour;
  std::string line = colour ? "\r\x1b[36mProgress: [" : "\rProgress: [";
  line += bar;
  line += "] ";
  line += number;
  line += colour ? "%\x1b[0m" : "%";
  // Compared as integers, since the percentage can round to 100.00 a byte early.
  if (bytesRead == total) {
    line += '\n';
  }
  return line;
}

TrackedReader::TrackedReader(std::string_view source, std::int64_t total, std::ostream& out,
                             ProgressStyle style)
    : source_(source), total_(total), out_(out), style_(style) {}

TrackedReader::TrackedReader(std::int64_t total, std::ostream& out, ProgressStyle style)
    : total_(total), out_(out), style_(style) {}

std::size_t TrackedReader::Read(std::span<char> p) {
  // offset_ never passes the source's size, so the subtraction cannot wrap; a push-side reader has
  // an empty source and gets 0.
  const std::size_t n = std::min(p.size(), source_.size() - offset_);
  if (n > 0) {
    std::memcpy(p.data(), source_.data() + offset_, n);
    offset_ += n;
  }
  Count(n);
  return n;
}

void TrackedReader::Count(std::size_t count) {
  bytesRead_ += static_cast<std::int64_t>(count);
  printProgress();
}

void TrackedReader::printProgress() {
  out_ << ProgressLine(bytesRead_, total_, style_);
  // An unfinished line has no newline, so without the flush it could sit in the stream's buffer.
  out_.flush();
}

}  // namespace korvel::client
