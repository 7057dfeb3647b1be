/*
 * Feeds SecretTyping with key bytes from strings, so no terminal is needed, and runs ReadSecret on
 * string streams. The typing table gives the state and the secret expected after the last key. The
 * limit has its own checks, at exactly `most` bytes and at one more.
 */
#include "cli/secret_input.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace korvel::cli {
namespace {

// The secret is compared only when the state is kDone, so rows that end otherwise leave it empty.
struct TypingCase {
  std::string name;
  std::string keys;
  SecretTyping::State state;  // after the last key
  std::string secret;
};

TEST(SecretTypingTest, EnterEndsOneLineCtrlDTurnsToSeveralAndEndsThem) {
  using State = SecretTyping::State;
  // Literals are split where a hex digit follows an escape, since `\x04b` would be read as a
  // single escape. In the row with several lines, Ctrl-D fixes `a`, `b` goes on in the same line,
  // each Enter adds a line end, and the last Ctrl-D finds nothing new and ends the secret.
  const TypingCase cases[] = {
      {"one line", "hunter2\r", State::kDone, "hunter2"},
      {"one line, line feed", "hunter2\n", State::kDone, "hunter2"},
      {"nothing but Ctrl-D", "\x04", State::kDone, ""},
      {"nothing but Enter", "\r", State::kDone, ""},
      {"Ctrl-C", "half\x03", State::kCancelled, ""},
      {"still typing", "half", State::kTyping, ""},
      // Ctrl-D hands the line over without its end; Enter then ends lines, not the secret.
      {"several lines",
       "a\x04"
       "b\rc\r\x04",
       State::kDone, "ab\nc\n"},
      {"a hand-over then Ctrl-D", "abc\x04\x04", State::kDone, "abc"},
      {"an empty line among several", "a\x04\r\rb\x04\x04", State::kDone, "a\n\nb"},
      {"Backspace", "hx\x7fi\b!\r", State::kDone, "h!"},
      {"Backspace takes a whole character",
       "caf\xc3\xa9\x7f\x7f"
       "e\r",
       State::kDone, "cae"},
      {"Backspace past the start", "\x7f\x7fok\r", State::kDone, "ok"},
      {"Ctrl-U", "wrong\x15right\r", State::kDone, "right"},
      {"nothing handed over is taken back",
       "ab\x04\x7f\x7f\x15"
       "c\x04\x04",
       State::kDone, "abc"},
      {"a line taken back", "a\x04\rtypo\x15\x04", State::kDone, "a\n"},
  };
  for (const TypingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Longer than what any row types, so the limit does not end one.
    SecretTyping typing(100);
    State state = State::kTyping;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      // Checked before each key, so a sequence that ends too early fails instead of having its
      // other keys fed in.
      ASSERT_EQ(state, State::kTyping) << "stopped before key " << i;
      state = typing.Key(c.keys[i]);
    }
    EXPECT_EQ(state, c.state);
    if (state == State::kDone) {
      EXPECT_EQ(typing.Take(), c.secret);
    }
  }
}

TEST(SecretTypingTest, StopsOneByteOverTheLimit) {
  SecretTyping typing(3);
  for (const char key : std::string("abc"))
    EXPECT_EQ(typing.Key(key), SecretTyping::State::kTyping);
  // The fourth byte ends the typing and stays in the text, so a caller can see that the limit of 3
  // was passed.
  EXPECT_EQ(typing.Key('d'), SecretTyping::State::kDone);
  EXPECT_EQ(typing.Take(), "abcd");
}

TEST(ReadSecretTest, ReadsAllOrOneByteOverTheLimit) {
  // More than three times the 64 KiB piece that ReadSecret uses, so the text has to be joined from
  // four reads.
  const std::string big(200000, 'x');
  const struct {
    std::string in;
    std::size_t most;
    std::string read;
  } cases[] = {
      {"", 10, ""},
      {"two\nlines\n", 10, "two\nlines\n"},
      {"exactly 10", 10, "exactly 10"},
      {"eleven byte", 10, "eleven byte"},
      {"far more than ten", 10, "far more th"},
      {big, big.size(), big},
      {big + "!", big.size() - 1, big},
  };
  for (const auto& c : cases) {
    // Keeps the 200000-byte inputs out of the failure output.
    SCOPED_TRACE(c.in.substr(0, 20));
    std::istringstream in(c.in);
    EXPECT_EQ(ReadSecret(in, c.most), c.read);
  }
}

}  // namespace
}  // namespace korvel::cli
