// Where `send -text` takes its secret from. On a terminal, a hidden prompt: Enter ends a one-line
// secret; Ctrl-D after typing hands the line over without its line end and turns to several lines
// (each Enter then adds a line end), which Ctrl-D with nothing typed since the last hand-over
// ends; Ctrl-D before anything is typed gives an empty secret, Ctrl-C none at all. Backspace takes
// back the last character and Ctrl-U the line, never what was handed over. Elsewhere all of
// standard input is the secret.
//
// Neither reads more than `most` + 1 bytes, so that a caller can refuse what is too long without
// reading on. Not thread-safe: the terminal is one for the process.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::cli {

// What the keys typed at the prompt make of the secret.
class SecretTyping {
 public:
  enum class State { kTyping, kDone, kCancelled };

  explicit SecretTyping(std::size_t most) : most_(most) {}

  State Key(char key);
  std::string Take() { return std::move(text_); }

 private:
  void Erase();

  std::size_t most_;
  std::string text_;
  std::size_t handedOver_ = 0;  // what lies before this can no longer be edited
  bool severalLines_ = false;
};

// Asks with `prompt` on the terminal; nothing when there is none, it cannot be set up, or the
// user gave up with Ctrl-C.
std::optional<std::string> AskSecret(std::string_view prompt, std::size_t most);

// The whole of `in`, or its first `most` + 1 bytes.
std::string ReadSecret(std::istream& in, std::size_t most);

}  // namespace korvel::cli
