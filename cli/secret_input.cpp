/*
 * Collects a secret either key by key from a hidden prompt or in pieces from a stream. AskSecret
 * feeds each key to a SecretTyping until the state it returns is no longer kTyping, and then moves
 * the text out.
 */
#include "cli/secret_input.hpp"

#include <algorithm>

#include "cli/terminal_prompt.hpp"

namespace korvel::cli {

SecretTyping::State SecretTyping::Key(char key) {
  // Taken before the key changes anything. After `a` and Ctrl-D both sizes are 1, so a second
  // Ctrl-D ends the secret.
  const bool nothingNew = text_.size() == handedOver_;
  if (key == kInterrupt) return State::kCancelled;
  if (key == kEndOfFile) {
    if (nothingNew) return State::kDone;
    severalLines_ = true;
    handedOver_ = text_.size();
  } else if (key == '\r' || key == '\n') {
    if (!severalLines_) return State::kDone;
    text_ += '\n';
    handedOver_ = text_.size();
  } else if (IsErase(key)) {
    Erase();
  } else if (key == kKillLine) {
    text_.resize(handedOver_);
  } else {
    text_ += key;
  }
  return text_.size() > most_ ? State::kDone : State::kTyping;
}

// Takes back the last character, all of its UTF-8 bytes, as a terminal in UTF-8 mode does.
void SecretTyping::Erase() {
  // Continuation bytes have the form 10xxxxxx: for C3 A9 the loop drops A9 and the line after it
  // drops C3.
  const auto isContinuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  while (text_.size() > handedOver_ && isContinuation(text_.back())) text_.pop_back();
  if (text_.size() > handedOver_) text_.pop_back();
}

std::optional<std::string> AskSecret(std::string_view prompt, std::size_t most) {
  return AskHiddenWith(prompt, [most](const NextKey& nextKey) -> std::optional<std::string> {
    SecretTyping typing(most);
    for (;;) {
      const auto key = nextKey();
      // The terminal's end counts as done, so what was typed up to then is still returned.
      const auto state = key ? typing.Key(*key) : SecretTyping::State::kDone;
      if (state == SecretTyping::State::kCancelled) return std::nullopt;
      if (state == SecretTyping::State::kDone) return typing.Take();
    }
  });
}

std::string ReadSecret(std::istream& in, std::size_t most) {
  std::string text;
  char piece[64 * 1024];
  while (text.size() <= most && in) {
    // At least 1 by the loop's condition: with `most` 10 and 4 bytes held, 7 are wanted.
    const std::size_t want = std::min(sizeof piece, most + 1 - text.size());
    in.read(piece, static_cast<std::streamsize>(want));
    // The last piece may be short; that read also sets the state that ends the loop.
    text.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

}  // namespace korvel::cli
