/*
 * Works as a state machine over the text's pieces: Add hands each piece to the reader of the
 * current stage, which returns the part it did not use for the next stage. Whole base64 groups are
 * decoded and written as they come, while a padded last group waits for Finish. When the text
 * leaves the expected shape, Gather rebuilds what has been read in whole_, and later pieces are
 * only appended there for Finish to parse.
 */
#include "client/payload_stream.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace korvel::client {

namespace {

constexpr std::string_view kOpen = "{\"filename\":\"";
constexpr std::string_view kMiddle = ",\"data\":\"";
// A name longer than any file system takes, escaped at its longest, ends streaming: such a text
// is read whole.
constexpr std::size_t kMaxHead = 64 * 1024;

constexpr std::array<bool, 256> kBase64Letters = [] {
  std::array<bool, 256> letters{};
  for (const char c :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    letters[static_cast<unsigned char>(c)] = true;
  }
  return letters;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
bool IsBase64Letter(char c) { return kBase64Letters[static_cast<unsigned char>(c)]; }

}  // namespace

std::expected<void, std::string> PayloadStreamReader::Add(std::string_view piece) {
  while (!piece.empty()) {
    std::expected<std::string_view, std::string> rest;
    switch (stage_) {
      case Stage::kHead:
        rest = AddHead(piece);
        break;
      case Stage::kData:
        // What a piece decodes to is written in one go.
        rest = AddData(piece);
        // Flush runs even when AddData failed, but the earlier error is the one kept.
        if (auto flushed = Flush(); rest && !flushed) {
          rest = std::unexpected(flushed.error());
        }
        break;
      case Stage::kTail:
        rest = AddTail(piece);
        break;
      case Stage::kWhole:
        whole_ += piece;
        return {};
    }
    if (!rest) {
      return std::unexpected(rest.error());
    }
    piece = *rest;
  }
  return {};
}

std::expected<std::string_view, std::string> PayloadStreamReader::AddHead(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    head_ += c;
    const std::string_view rest = piece.substr(i + 1);
    if (head_.size() <= kOpen.size()) {
      if (c != kOpen[head_.size() - 1]) {
        return Gather(rest);
      }
    } else if (nameEnd_ == 0) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        nameEnd_ = head_.size();
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return Gather(rest);  // not JSON: the whole text will say so
      }
    } else {
      const std::size_t at = head_.size() - nameEnd_ - 1;
      if (c != kMiddle[at]) {
        return Gather(rest);
      }
      if (at + 1 == kMiddle.size()) {
        // kOpen ends with the name's opening quote, so the slice starts one before its end: for
        // the name a, kOpen is 13 long and nameEnd_ is 15, giving 3 characters from index 12, the
        // name with both quotes.
        const std::string_view quoted =
            std::string_view(head_).substr(kOpen.size() - 1, nameEnd_ - kOpen.size() + 1);
        // With exceptions off, a bad escape or invalid UTF-8 gives a discarded value, which is not
        // a string, so the text is gathered.
        const auto name = nlohmann::json::parse(quoted, nullptr, false);
        if (!name.is_string()) {
          return Gather(rest);
        }
        filename_ = name.get<std::string>();
        stage_ = Stage::kData;
        return rest;
      }
    }
    if (head_.size() > kMaxHead) {
      return Gather(rest);
    }
  }
  return std::string_view{};
}

std::expected<void, std::string> PayloadStreamReader::Decode(std::string_view groups) {
  if (auto added = decoder_.Add(groups, decoded_); !added) {
    return std::unexpected(added.error());  // cannot be: only whole groups of letters come here
  }
  return {};
}

std::expected<void, std::string> PayloadStreamReader::Flush() {
  if (decoded_.empty()) {
    return {};
  }
  auto written = write_(decoded_);
  decoded_.clear();
  return written;
}

std::expected<std::string_view, std::string> PayloadStreamReader::AddData(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size()) {
    const char c = piece[i];
    if (IsBase64Letter(c)) {
      if (!padded_.empty()) {
        return Gather(piece.substr(i));  // letters after padding: not base64
      }
      std::size_t end = i;
      while (end < piece.size() && IsBase64Letter(piece[end])) {
        ++end;
      }
      std::string_view run = piece.substr(i, end - i);
      i = end;
      if (pending_.size() + run.size() < 4) {
        pending_ += run;
        continue;
      }
      // Tops up the open group first: with pending_ "aG" and a run "khaGk", take is 2, "aGkh" is
      // decoded and "aGk" becomes the new pending_.
      const std::size_t take = 4 - pending_.size();
      pending_ += run.substr(0, take);
      if (auto ok = Decode(pending_); !ok) {
        return std::unexpected(ok.error());
      }
      pending_.clear();
      run = run.substr(take);
      const std::size_t whole = run.size() / 4 * 4;
      if (auto ok = Decode(run.substr(0, whole)); !ok) {
        return std::unexpected(ok.error());
      }
      pending_ = run.substr(whole);
      continue;
    }
    if (c == '=') {
      padded_ += pending_;
      pending_.clear();
      padded_ += c;
      ++i;
      // The "=" is already in padded_, so the rest starts after it; the other Gather calls here
      // pass the current character along, as it is not stored yet.
      if (padded_.size() > 4) {
        return Gather(piece.substr(i));
      }
      continue;
    }
    // A quote that comes while pending_ holds letters ends an unpadded group, so it falls through
    // to Gather.
    if (c == '"' && pending_.empty()) {
      if (!padded_.empty()) {
        const auto bytes = crypto::Base64Decode(padded_, crypto::Base64Alphabet::kStandard);
        if (!bytes) {
          return Gather(piece.substr(i));
        }
        lastBytes_ = *bytes;
      }
      stage_ = Stage::kTail;
      return piece.substr(i + 1);
    }
    return Gather(piece.substr(i));
  }
  return std::string_view{};
}

std::expected<std::string_view, std::string> PayloadStreamReader::AddTail(std::string_view piece) {
  tail_ += piece.front();
  // One "}" passes; any further character makes tail_ longer than that and gathers the text.
  if (tail_ != kPayloadTail.substr(1)) {
    return Gather(piece.substr(1));
  }
  return piece.substr(1);
}

std::expected<std::string_view, std::string> PayloadStreamReader::Gather(std::string_view rest) {
  // Bytes still in decoded_ must be written first, or readBack_ would return contents without
  // them.
  if (auto flushed = Flush(); !flushed) {
    return std::unexpected(flushed.error());
  }
  whole_ = std::move(head_);
  head_.clear();
  if (stage_ == Stage::kData || stage_ == Stage::kTail) {
    // Only whole groups without padding were written, so their text comes back exactly.
    const auto written = readBack_();
    if (!written) {
      return std::unexpected(written.error());
    }
    whole_ += crypto::Base64Encode(*written, crypto::Base64Alphabet::kStandard);
    // At most one of these two holds text, since the first "=" moves pending_ into padded_.
    whole_ += pending_;
    whole_ += padded_;
    if (stage_ == Stage::kTail) {
      whole_ += '"';
      whole_ += tail_;
    }
  }
  whole_ += rest;
  stage_ = Stage::kWhole;
  filename_.clear();
  return std::string_view{};
}

std::expected<PayloadStreamReader::Outcome, std::string> PayloadStreamReader::Finish() {
  Outcome outcome;
  if (stage_ == Stage::kTail && tail_ == kPayloadTail.substr(1)) {
    // Held back until now so that readBack_ returns only whole groups, whose text re-encoding
    // restores; the bytes of "aGh=" would come back as "aGg=". Without padding this writes an
    // empty span.
    if (auto written = write_(lastBytes_); !written) {
      return std::unexpected(written.error());
    }
    outcome.kind = Outcome::Kind::kStreamed;
    outcome.filename = filename_;
    return outcome;
  }
  if (stage_ != Stage::kWhole) {
    if (auto gathered = Gather({}); !gathered) {
      return std::unexpected(gathered.error());
    }
  }
  auto record = ParsePayload(whole_);
  if (record) {
    outcome.kind = Outcome::Kind::kRecord;
    outcome.record = std::move(*record);
  } else {
    outcome.kind = Outcome::Kind::kLegacy;
    outcome.text = std::move(whole_);
  }
  return outcome;
}

}  // namespace korvel::client
