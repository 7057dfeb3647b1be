/*
 * Checks a text secret, seals it under a fresh key and uploads the sealed text. Refusal runs
 * first, so a secret that cannot go as text costs neither a key nor a request; after it, key,
 * sealing and headers must each succeed before the transport is called. A refusal is printed to
 * `out` and returns 1, a failure while preparing the upload goes to `err` and returns 2, and once
 * the post is made ReportUpload decides the status.
 */
#include "client/send_text.hpp"

#include <span>

#include "base/utf8.hpp"
#include "client/upload_headers.hpp"
#include "client/upload_report.hpp"

namespace korvel::client {

namespace {

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = base::Utf8SequenceLength(text, i);
    // A length of 0 marks a malformed sequence at i; without this exit the loop would add 0 and
    // never end.
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

// Why the secret cannot go as text; nothing when it can.
std::optional<std::string> Refusal(std::string_view text) {
  if (text.empty()) {
    return "Error: The secret is empty.";
  }
  // Size is tested before the checks that read the content, so an oversized secret is neither
  // scanned nor parsed.
  if (text.size() > kLongestTextSecret) {
    return "Error: The secret is longer than a text drop holds (" +
           std::to_string(kLongestTextSecret) + " bytes); send it with -file.";
  }
  if (!IsUtf8(text)) {
    return "Error: The secret is not UTF-8 text; send it with -file.";
  }
  // Every receiver reads such plaintext as a file record, not as text.
  if (ParsePayload(text)) {
    return "Error: The secret reads as a file record and would be saved as a file; send it with "
           "-file.";
  }
  return std::nullopt;
}

}  // namespace

int SendText(const std::string& serverURL, std::string_view text,
             std::optional<std::chrono::seconds> expire, std::ostream& out, std::ostream& err,
             Transport& transport, ProgressStyle style) {
  if (const auto refused = Refusal(text)) {
    out << *refused << "\n";
    return 1;
  }
  out << "Encrypting... ";
  out.flush();
  const auto key = crypto::GenerateKey();
  if (!key) {
    err << "Internal error: cannot generate a key: " << key.error() << "\n";
    return 2;
  }
  const auto plaintext = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto sealed = crypto::Encrypt(plaintext, *key);
  if (!sealed) {
    err << "Internal error: cannot seal the secret: " << sealed.error() << "\n";
    return 2;
  }
  const auto headers = UploadHeaders(*key, /*chunked=*/false, expire);
  if (!headers) {
    err << "Internal error: " << headers.error() << "\n";
    return 2;
  }
  out << "Done.\n";

  TrackedReader tracker(*sealed, static_cast<std::int64_t>(sealed->size()), out, style);
  out << "Uploading to Dead Drop...\n";
  out.flush();
  // The source refers to tracker and does not own it, so tracker has to stay in scope until Post
  // returns.
  const BodySource source = [&tracker](std::span<char> buffer) { return tracker.Read(buffer); };
  const auto response =
      transport.Post(serverURL + "/upload", "text/plain", *headers, source, kUploadAnswerLimit);
  return ReportUpload(response, serverURL, *key, out, err);
}

}  // namespace korvel::client
