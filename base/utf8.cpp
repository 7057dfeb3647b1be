#include "base/utf8.hpp"

namespace korvel::base {

namespace {

// What the lead byte s[i] asks of the bytes after it.
struct Lead {
  std::size_t length = 0;  // 0: not a lead byte
  // The allowed range of the second byte excludes overlong forms, surrogates and code points
  // past U+10FFFF; later bytes are any continuation byte.
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xbf;
};

Lead LeadOf(unsigned char byte) {
  Lead lead;
  if (byte < 0x80) {
    lead.length = 1;
  } else if (byte >= 0xc2 && byte <= 0xdf) {
    lead.length = 2;
  } else if (byte >= 0xe0 && byte <= 0xef) {
    lead.length = 3;
    if (byte == 0xe0) lead.secondLow = 0xa0;
    if (byte == 0xed) lead.secondHigh = 0x9f;
  } else if (byte >= 0xf0 && byte <= 0xf4) {
    lead.length = 4;
    if (byte == 0xf0) lead.secondLow = 0x90;
    if (byte == 0xf4) lead.secondHigh = 0x8f;
  }
  return lead;
}

// How many bytes of the sequence at s[i] are present and valid, up to its length.
std::size_t ValidBytes(std::string_view s, std::size_t i, const Lead& lead) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t k = 1;
  if (k < lead.length && i + k < s.size()) {
    if (at(k) < lead.secondLow || at(k) > lead.secondHigh) {
      return k;
    }
    ++k;
  }
  for (; k < lead.length && i + k < s.size(); ++k) {
    if (at(k) < 0x80 || at(k) > 0xbf) {
      return k;
    }
  }
  return k;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const Lead lead = LeadOf(static_cast<unsigned char>(s[i]));
  if (lead.length == 0 || i + lead.length > s.size()) {
    return 0;
  }
  return ValidBytes(s, i, lead) == lead.length ? lead.length : 0;
}

bool IsCutUtf8Sequence(std::string_view s, std::size_t i) {
  const Lead lead = LeadOf(static_cast<unsigned char>(s[i]));
  return i + lead.length > s.size() && ValidBytes(s, i, lead) == s.size() - i;
}

}  // namespace korvel::base
