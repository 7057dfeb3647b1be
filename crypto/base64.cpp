#include "crypto/base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include <openssl/crypto.h>

#include "base/huge_pages.hpp"

namespace korvel::crypto {
namespace {

// Marks a character outside the alphabet. It lies above the 24 data bits of a group, so
// OR-ing the looked-up values of a whole run and testing once finds any bad character.
constexpr std::uint32_t kInvalid = 0xFF000000u;

struct Tables {
  std::array<char, 64> chars{};
  // Both characters for every 12-bit value, as they lie in memory: half as many lookups as
  // one per six bits, and four of them make one eight-byte store.
  std::array<std::uint16_t, 4096> pairs{};
  // shifted[k][c]: the six bits of character c at place k of a group, already moved to their
  // position in the group's 24 bits; kInvalid for characters outside the alphabet.
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
};

constexpr Tables MakeTables(std::string_view alphabet) {
  Tables t;
  for (std::size_t i = 0; i < 64; ++i) {
    t.chars[i] = alphabet[i];
  }
  for (std::size_t i = 0; i < 4096; ++i) {
    const auto first = static_cast<unsigned char>(alphabet[i >> 6]);
    const auto second = static_cast<unsigned char>(alphabet[i & 63]);
    t.pairs[i] = static_cast<std::uint16_t>(
        std::endian::native == std::endian::little ? first | second << 8 : first << 8 | second);
  }
  for (auto& row : t.shifted) {
    row.fill(kInvalid);
  }
  for (std::size_t i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    for (std::size_t k = 0; k < 4; ++k) {
      t.shifted[k][c] = static_cast<std::uint32_t>(i) << (18 - 6 * k);
    }
  }
  return t;
}

constexpr Tables kStandardTables =
    MakeTables("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Tables kUrlSafeTables =
    MakeTables("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

const Tables& TablesFor(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeTables : kStandardTables;
}

std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::little) {
    x = std::byteswap(x);
  }
  return x;
}

void StoreBigEndian64(std::uint8_t* p, std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    x = std::byteswap(x);
  }
  std::memcpy(p, &x, sizeof x);
}

// Four character pairs in memory order, first pair first.
std::uint64_t JoinPairs(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  if constexpr (std::endian::native == std::endian::little) {
    return a | b << 16 | c << 32 | d << 48;
  } else {
    return a << 48 | b << 32 | c << 16 | d;
  }
}

void EncodeTo(const std::uint8_t* in, std::size_t n, const Tables& t, char* out) {
  const auto& pairs = t.pairs;
  // Six bytes to eight characters per step; the eight-byte load needs two bytes of margin.
  while (n >= 8) {
    const std::uint64_t x = LoadBigEndian64(in);
    const std::uint64_t chars = JoinPairs(pairs[(x >> 52) & 0xFFF], pairs[(x >> 40) & 0xFFF],
                                          pairs[(x >> 28) & 0xFFF], pairs[(x >> 16) & 0xFFF]);
    std::memcpy(out, &chars, sizeof chars);
    in += 6;
    n -= 6;
    out += 8;
  }
  while (n >= 3) {
    const std::uint32_t g = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, &pairs[g >> 12], 2);
    std::memcpy(out + 2, &pairs[g & 0xFFF], 2);
    in += 3;
    n -= 3;
    out += 4;
  }
  if (n == 0) {
    return;
  }
  const std::uint32_t g = std::uint32_t{in[0]} << 16 | (n == 2 ? std::uint32_t{in[1]} << 8 : 0);
  out[0] = t.chars[g >> 18];
  out[1] = t.chars[(g >> 12) & 63];
  out[2] = n == 2 ? t.chars[(g >> 6) & 63] : '=';
  out[3] = '=';
}

enum class Fault { kIllegalCharacter, kMisplacedPadding, kIncompleteGroup };

struct DecodeFault {
  Fault fault;
  std::size_t offset;  // in the caller's text, line breaks included
};

DecodeFault CharacterFault(char c, std::size_t offset) {
  return {c == '=' ? Fault::kMisplacedPadding : Fault::kIllegalCharacter, offset};
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// The text may have been a key: wipe what was decoded before giving up on it.
std::unexpected<DecodeFault> Discard(base::Bytes& partial, DecodeFault fault) {
  OPENSSL_cleanse(partial.data(), partial.size());
  return std::unexpected(fault);
}

// Decodes `groups` groups of four alphabet characters (no padding) into 3 * groups bytes.
// A fault names the first character outside the alphabet.
std::expected<void, DecodeFault> DecodeGroups(const char* text, std::size_t groups, const Tables& t,
                                              std::uint8_t* out) {
  const auto& [d0, d1, d2, d3] = t.shifted;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::uint32_t seen = 0;
  std::size_t i = 0;
  // Two groups per step with one eight-byte store whose last two bytes the next step
  // overwrites; so stop while at least one more group remains behind the pair.
  for (; i + 3 <= groups; i += 2, s += 8, out += 6) {
    const std::uint32_t g0 = d0[s[0]] | d1[s[1]] | d2[s[2]] | d3[s[3]];
    const std::uint32_t g1 = d0[s[4]] | d1[s[5]] | d2[s[6]] | d3[s[7]];
    seen |= g0 | g1;
    StoreBigEndian64(out, std::uint64_t{g0} << 40 | std::uint64_t{g1} << 16);
  }
  for (; i < groups; ++i, s += 4, out += 3) {
    const std::uint32_t g = d0[s[0]] | d1[s[1]] | d2[s[2]] | d3[s[3]];
    seen |= g;
    out[0] = static_cast<std::uint8_t>(g >> 16);
    out[1] = static_cast<std::uint8_t>(g >> 8);
    out[2] = static_cast<std::uint8_t>(g);
  }
  if ((seen & kInvalid) == 0) {
    return {};
  }
  // Rare: find the first culprit for the message.
  const char* end = text + 4 * groups;
  const char* bad = std::find_if(
      text, end, [&](char c) { return d3[static_cast<unsigned char>(c)] == kInvalid; });
  return std::unexpected(CharacterFault(*bad, static_cast<std::size_t>(bad - text)));
}

// Decodes one group, where "==" or "=" may stand in for its last two or one characters
// (whether anything may follow such a group is the caller's business). Returns the number
// of bytes written, 1 to 3.
std::expected<std::size_t, DecodeFault> DecodeGroup(const std::array<char, 4>& c,
                                                    const std::array<std::size_t, 4>& at,
                                                    const Tables& t, std::uint8_t* out) {
  const auto& values = t.shifted[3];
  std::array<std::uint32_t, 4> v{};
  for (std::size_t k = 0; k < 4; ++k) {
    v[k] = values[static_cast<unsigned char>(c[k])];
  }
  for (std::size_t k = 0; k < 2; ++k) {
    if (v[k] == kInvalid) {
      return std::unexpected(CharacterFault(c[k], at[k]));
    }
  }
  out[0] = static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4);
  if (c[2] == '=') {
    // An "=" that does not start a proper "==" is itself the misplaced character.
    if (c[3] != '=') {
      return std::unexpected(DecodeFault{Fault::kMisplacedPadding, at[2]});
    }
    return 1;
  }
  if (v[2] == kInvalid) {
    return std::unexpected(CharacterFault(c[2], at[2]));
  }
  out[1] = static_cast<std::uint8_t>(v[1] << 4 | v[2] >> 2);
  if (c[3] == '=') {
    return 2;
  }
  if (v[3] == kInvalid) {
    return std::unexpected(CharacterFault(c[3], at[3]));
  }
  out[2] = static_cast<std::uint8_t>(v[2] << 6 | v[3]);
  return 3;
}

// The fault in a text whose length is not a multiple of four: a bad character in the whole
// groups first, as the general path would report it.
DecodeFault IncompleteTextFault(std::string_view text, const Tables& t) {
  const auto& values = t.shifted[3];
  const auto whole = text.begin() + static_cast<std::ptrdiff_t>(text.size() / 4 * 4);
  const auto bad = std::find_if(text.begin(), whole, [&](char c) {
    return values[static_cast<unsigned char>(c)] == kInvalid;
  });
  if (bad != whole) {
    return CharacterFault(*bad, static_cast<std::size_t>(bad - text.begin()));
  }
  return {Fault::kIncompleteGroup, text.size()};
}

// The text's last group, which may be padded; returns the number of bytes written.
std::expected<std::size_t, DecodeFault> DecodeLastGroup(std::string_view text, const Tables& t,
                                                        std::uint8_t* out) {
  const std::size_t last = text.size() - 4;
  return DecodeGroup({text[last], text[last + 1], text[last + 2], text[last + 3]},
                     {last, last + 1, last + 2, last + 3}, t, out);
}

// Text without line breaks: whole groups through the table loop, the last one by hand.
std::expected<base::Bytes, DecodeFault> DecodeUnbroken(std::string_view text, const Tables& t) {
  if (text.size() % 4 != 0) {
    return std::unexpected(IncompleteTextFault(text, t));
  }
  const std::size_t groups = text.size() / 4;
  if (groups == 0) {
    return base::Bytes{};
  }
  base::Bytes out;
  base::ReserveLarge(out, 3 * groups);
  out.resize(3 * groups);
  if (auto ok = DecodeGroups(text.data(), groups - 1, t, out.data()); !ok) {
    return Discard(out, ok.error());
  }
  const auto written = DecodeLastGroup(text, t, out.data() + 3 * (groups - 1));
  if (!written) {
    return Discard(out, written.error());
  }
  out.resize(3 * (groups - 1) + *written);
  return out;
}

// decodeUnbroken into the text's own storage. Whole groups go a block at a time through a small
// buffer that stays in cache and then to their place, so a block is checked before any of its
// bytes land and a fault is located in text that is still intact. On failure `groupsDone` tells
// how many leading groups were decoded into place; the text from there on is untouched.
constexpr std::size_t kInPlaceBlockGroups = 1024;

std::expected<std::size_t, DecodeFault> DecodeUnbrokenInPlace(std::span<char> text, const Tables& t,
                                                              std::size_t& groupsDone) {
  const std::string_view view(text.data(), text.size());
  groupsDone = 0;
  if (view.size() % 4 != 0) {
    return std::unexpected(IncompleteTextFault(view, t));
  }
  const std::size_t groups = view.size() / 4;
  if (groups == 0) {
    return 0;
  }
  auto* out = reinterpret_cast<std::uint8_t*>(text.data());
  std::array<std::uint8_t, 3 * kInPlaceBlockGroups> block;
  while (groupsDone + 1 < groups) {
    const std::size_t n = std::min(kInPlaceBlockGroups, groups - 1 - groupsDone);
    if (auto ok = DecodeGroups(view.data() + 4 * groupsDone, n, t, block.data()); !ok) {
      DecodeFault fault = ok.error();
      fault.offset += 4 * groupsDone;
      return std::unexpected(fault);
    }
    std::memcpy(out + 3 * groupsDone, block.data(), 3 * n);
    groupsDone += n;
  }
  const auto written = DecodeLastGroup(view, t, block.data());
  if (!written) {
    return std::unexpected(written.error());
  }
  std::memcpy(out + 3 * groupsDone, block.data(), *written);
  return 3 * groupsDone + *written;
}

// Text with line breaks: gathers four characters at a time, remembering where each stood.
std::expected<base::Bytes, DecodeFault> DecodeBroken(std::string_view text, const Tables& t) {
  const auto breaks = static_cast<std::size_t>(std::ranges::count_if(text, IsLineBreak));
  const std::size_t room = (text.size() - breaks) / 4 * 3;
  base::Bytes out;
  base::ReserveLarge(out, room);
  out.resize(room);
  std::size_t written = 0;
  std::array<char, 4> group{};
  std::array<std::size_t, 4> at{};
  std::size_t filled = 0;
  std::size_t paddingAt = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsLineBreak(text[i])) {
      continue;
    }
    if (paddingAt != std::string_view::npos) {
      return Discard(out, {Fault::kMisplacedPadding, paddingAt});
    }
    group[filled] = text[i];
    at[filled] = i;
    if (++filled < 4) {
      continue;
    }
    filled = 0;
    const auto n = DecodeGroup(group, at, t, out.data() + written);
    if (!n) {
      return Discard(out, n.error());
    }
    written += *n;
    if (*n < 3) {
      paddingAt = at[*n + 1];  // only an error if anything follows
    }
  }
  if (filled != 0) {
    return Discard(out, {Fault::kIncompleteGroup, text.size()});
  }
  out.resize(written);
  return out;
}

std::string Describe(const DecodeFault& f) {
  const char* what = "";
  switch (f.fault) {
    case Fault::kIllegalCharacter:
      what = "illegal character";
      break;
    case Fault::kMisplacedPadding:
      what = "misplaced \"=\"";
      break;
    case Fault::kIncompleteGroup:
      what = "incomplete final group (missing \"=\"?)";
      break;
  }
  return std::string("base64: ") + what + " at offset " + std::to_string(f.offset);
}

}  // namespace

void Base64EncodeTo(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                    std::span<char> out) {
  assert(out.size() == Base64EncodedLength(bytes.size()));
  EncodeTo(bytes.data(), bytes.size(), TablesFor(alphabet), out.data());
}

std::string Base64Encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet) {
  const std::size_t length = Base64EncodedLength(bytes.size());
  std::string text;
  base::ReserveLarge(text, length);
  // The callback's size argument is not used: libstdc++ 12 passes the grown capacity there.
  text.resize_and_overwrite(length, [&](char* out, std::size_t) {
    EncodeTo(bytes.data(), bytes.size(), TablesFor(alphabet), out);
    return length;
  });
  return text;
}

std::expected<std::size_t, std::string> Base64DecodeInPlace(std::span<char> text,
                                                            Base64Alphabet alphabet) {
  const Tables& t = TablesFor(alphabet);
  std::size_t groupsDone = 0;
  auto decoded = DecodeUnbrokenInPlace(text, t, groupsDone);
  if (decoded) {
    return *decoded;
  }
  // What was decoded in place were whole groups without line breaks, so the rest of the text
  // decodes on its own and its bytes follow theirs.
  const std::size_t from = 4 * groupsDone;
  const std::string_view rest(text.data() + from, text.size() - from);
  DecodeFault fault = decoded.error();
  if (std::ranges::any_of(rest, IsLineBreak)) {
    auto tail = DecodeBroken(rest, t);
    if (tail) {
      std::ranges::copy(*tail, text.begin() + static_cast<std::ptrdiff_t>(3 * groupsDone));
      return 3 * groupsDone + tail->size();
    }
    fault = tail.error();
    fault.offset += from;
  }
  return std::unexpected(Describe(fault));
}

std::expected<base::Bytes, std::string> Base64Decode(std::string_view text,
                                                     Base64Alphabet alphabet) {
  const Tables& t = TablesFor(alphabet);
  // Line breaks are rare, and the fast path rejects them like any other stray character:
  // only when it fails is the text looked at for them.
  auto decoded = DecodeUnbroken(text, t);
  if (!decoded && std::ranges::any_of(text, IsLineBreak)) {
    decoded = DecodeBroken(text, t);
  }
  if (!decoded) {
    return std::unexpected(Describe(decoded.error()));
  }
  return std::move(*decoded);
}

std::expected<void, std::string> Base64StreamDecoder::Add(std::string_view piece,
                                                          base::Bytes& out) {
  const Tables& t = TablesFor(alphabet_);
  std::size_t i = 0;
  while (i < piece.size()) {
    if (filled_ == 0 && paddingAt_ == std::string_view::npos) {
      // Whole groups of a run without line breaks go through the table loop, all but the run's
      // last group: that one may be padded, which only the text's last group may be.
      const std::size_t end = std::min({piece.find('\r', i), piece.find('\n', i), piece.size()});
      const std::size_t groups = (end - i) / 4;
      if (groups >= 2) {
        const std::size_t fast = groups - 1;
        const std::size_t at = out.size();
        out.resize(at + 3 * fast);
        if (auto ok = DecodeGroups(piece.data() + i, fast, t, out.data() + at); !ok) {
          DecodeFault fault = ok.error();
          fault.offset += offset_;
          return std::unexpected(Describe(fault));
        }
        i += 4 * fast;
        offset_ += 4 * fast;
        continue;
      }
    }
    if (auto ok = AddSlowly(piece[i], out); !ok) {
      return ok;
    }
    ++i;
    ++offset_;
  }
  return {};
}

std::expected<void, std::string> Base64StreamDecoder::AddSlowly(char c, base::Bytes& out) {
  if (IsLineBreak(c)) {
    return {};
  }
  if (paddingAt_ != std::string_view::npos) {
    return std::unexpected(Describe({Fault::kMisplacedPadding, paddingAt_}));
  }
  group_[filled_] = c;
  at_[filled_] = offset_;
  if (++filled_ < 4) {
    return {};
  }
  filled_ = 0;
  std::array<std::uint8_t, 3> bytes{};
  const auto n = DecodeGroup(group_, at_, TablesFor(alphabet_), bytes.data());
  if (!n) {
    return std::unexpected(Describe(n.error()));
  }
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*n));
  if (*n < 3) {
    paddingAt_ = at_[*n + 1];  // only an error if anything follows
  }
  return {};
}

std::expected<void, std::string> Base64StreamDecoder::Finish() const {
  if (filled_ != 0) {
    return std::unexpected(Describe({Fault::kIncompleteGroup, offset_}));
  }
  return {};
}

}  // namespace korvel::crypto
