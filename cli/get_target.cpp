/*
 * Settles which host, drop ID and key a command works with. ResolveGetTarget starts from the
 * option values, lets a link replace host and ID, then chooses the key and checks last that
 * nothing needed is missing. ReadKeyLine reads one line of bounded length from a stream.
 */
#include "cli/get_target.hpp"

#include "client/link.hpp"

namespace korvel::cli {
namespace {

const char kRequired[] = "Error: -id and -key are required";
const char kIdRequired[] = "Error: -id is required";
const char kNoKeyInLink[] = "Error: The link has no key (the part after \"#\").";

// ReadKeyLine stops at "\n" but keeps a "\r" before it, which would otherwise become part of the
// key.
std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> ReadKeyLine(std::istream& in) {
  std::string line;
  char c = 0;
  // The size is tested before the read, so nothing past the limit is consumed. 4095 bytes and a
  // line end pass; 4096 bytes without one are refused.
  while (line.size() < kLongestKeyLine && in.get(c)) {
    if (c == '\n') return line;
    line += c;
  }
  if (line.size() == kLongestKeyLine) {
    return std::unexpected(
        "Error: The first line of standard input is too long for a key or a "
        "link (" +
        std::to_string(kLongestKeyLine) + " bytes at most).");
  }
  // Only the end of input gives nothing; an empty first line has already returned as an empty
  // string.
  if (line.empty()) return std::nullopt;
  return line;
}

std::expected<GetTarget, std::string> ResolveGetTarget(const ParsedOptions& options,
                                                       bool noArguments, const KeySources& sources,
                                                       bool needsKey) {
  // The lookups throw unless the set defines all three options, even where no key is needed.
  GetTarget target{options["host"], options["id"], options["key"]};
  std::string linkKey;
  bool tookLink = false;
  // The link's key is set aside in `linkKey` rather than stored in the target, so that an explicit
  // "-key" keeps precedence.
  const auto takeLink = [&](const std::string& text) -> std::expected<void, std::string> {
    auto link = client::ParseLink(text);
    if (!link) return std::unexpected("Error: Invalid link: " + link.error());
    target.host = std::move(link->host);
    target.id = std::move(link->id);
    linkKey = std::move(link->key);
    tookLink = true;
    return {};
  };

  std::optional<std::string> linkText;
  // Other arguments after the options are ignored, as they always were.
  if (!options.arguments.empty() && client::LooksLikeLink(options.arguments.front())) {
    linkText = options.arguments.front();
  } else if (noArguments && sources.promptLink) {
    linkText = sources.promptLink();
    if (!linkText || linkText->empty()) return std::unexpected(needsKey ? kRequired : kIdRequired);
  }
  if (linkText) {
    if (auto taken = takeLink(*linkText); !taken) return std::unexpected(taken.error());
  }

  if (target.key == "-") {
    std::optional<std::string> line;
    if (sources.readLine) {
      auto read = sources.readLine();
      if (!read) return std::unexpected(read.error());
      line = std::move(*read);
    }
    // No line means an empty key; KORVEL_KEY is not consulted once "-key -" was given.
    target.key = line ? WithoutLineEnd(*line) : "";
    if (client::LooksLikeLink(target.key)) {
      if (auto taken = takeLink(target.key); !taken) return std::unexpected(taken.error());
      target.key = linkKey;
    }
  } else if (target.key.empty()) {
    target.key = !linkKey.empty() ? linkKey : sources.keyVariable.value_or("");
  }
  if (!needsKey) {
    if (target.id.empty()) return std::unexpected(kIdRequired);
    return target;
  }
  // A link was meant to carry everything: say what it lacks rather than name the options.
  if (tookLink && target.key.empty()) return std::unexpected(kNoKeyInLink);
  if (target.id.empty() || target.key.empty()) return std::unexpected(kRequired);
  return target;
}

}  // namespace korvel::cli
