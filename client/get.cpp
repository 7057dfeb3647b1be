#include "client/get.hpp"

#include <limits.h>

#include <optional>

#include "client/bundle_unpack.hpp"
#include "client/drop_reader.hpp"
#include "client/hints.hpp"
#include "client/link.hpp"
#include "client/payload.hpp"
#include "client/text_escape.hpp"
#include "client/tracked_reader.hpp"
#include "crypto/cipher.hpp"
#include "crypto/claim.hpp"

namespace korvel::client {

namespace {

// Progress of a body of undeclared length is shown against this many bytes.
constexpr std::int64_t kAssumedTotal = 10485760;

// No sealed text that `send` makes is longer than this: the record of the largest file
// (10,485,760 bytes) under the longest name (NAME_MAX, 255 bytes, each escaped to at most six
// characters) is at most 12 + 2 + 6 * 255 + 9 + 4 * ceil(10485760 / 3) + 2 = 13,982,571 bytes of
// JSON, which seal to 4 * ceil((13,982,571 + 28) / 3) = 18,643,468 characters, about 17.8 MiB.
// Larger files go as chunked drops, whose metadata bounds them.
std::size_t MaxSealedRecordSize() {
  return crypto::SealedTextLength(MaxMarshalledPayloadSize(NAME_MAX, kMaxFileSize));
}

}  // namespace

int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr,
        std::ostream& out, bool outIsTerminal, std::ostream& err, Transport& transport,
        const std::filesystem::path& directory, ProgressStyle style) {
  // Checked first: a drop is burnt by fetching it, so a typo in the key must not get that far.
  const auto key = crypto::DecodeKeyText(keyStr);
  if (!key) {
    out << "Error: Invalid key format.\n";
    return 1;
  }
  // A chunked drop is handed out only for the token derived from its key: a wrong key leaves
  // it on the server. Drops without a token ignore it.
  Headers headers;
  if (key->size() == crypto::kKeySize) {
    auto claim = crypto::DeriveClaimToken(*key);
    if (!claim) {
      err << "Internal error: cannot derive the claim token: " << claim.error() << "\n";
      return 2;
    }
    headers.emplace_back("Korvel-Claim", claim->tokenText);
  }

  out << "Connecting to Dead Drop...\n";
  out.flush();
  // The drop is opened and its file written as the bytes arrive, under no name until it has
  // all been authenticated.
  std::optional<DropReader> reader;
  std::optional<TrackedReader> tracker;
  const DownloadSink sink{
      .onHead =
          [&](const Response& head) {
            if (head.status != 200) {
              return false;
            }
            reader.emplace(*key, directory, head.contentLength, MaxSealedRecordSize());
            return true;
          },
      .onData =
          [&](std::string_view piece) {
            const bool more = reader->Add(piece);
            if (!tracker && reader->ProgressTotal()) {
              tracker.emplace(*reader->ProgressTotal(), out, style);
            }
            if (tracker && (more || reader->LastProgress() > 0)) {
              tracker->Count(reader->LastProgress());
            }
            return more;
          },
  };
  const auto response = transport.Get(serverURL + "/download/" + id, headers, sink);
  // A download can fail with its progress line begun: a message then goes below it.
  const char* endLine =
      tracker && tracker->BytesRead() > 0 && tracker->BytesRead() != tracker->Total() ? "\n" : "";
  if (!response) {
    out << endLine << "Connection error: " << response.error().message << "\n";
    out.flush();
    WriteConnectionHint(err, WithoutTrailingSlashes(serverURL), response.error());
    return 1;
  }
  if (response->status == 403) {
    out << "Error: Wrong key for this drop; it is still there.\n";
    return 1;
  }
  if (response->status != 200 || !reader) {
    out << "Error: File not found, expired, or already retrieved.\n";
    return 1;
  }
  reader->Drain();
  if (const DropFailure* failure = reader->Failure()) {
    if (failure->kind == DropFailure::Kind::kTooLarge) {
      out << endLine << "Error: The server sent more than any drop holds.\n";
      return 1;
    }
    if (failure->kind == DropFailure::Kind::kWrite) {
      out << endLine << "Error writing file: " << EscapeControls(failure->name) << ": "
          << failure->message << "\n";
      return 1;
    }
  }
  if (!tracker && !reader->Started()) {
    // Nothing arrived: counted as sealed text would be.
    tracker.emplace(response->contentLength > 0 ? response->contentLength : kAssumedTotal, out,
                    style);
  }
  if (tracker) {
    tracker->Count(0);  // the read that finds the end of the body
  }

  out << "Decrypting... ";
  out.flush();
  auto opened = reader->Finish();
  if (!opened && opened.error().kind != DropFailure::Kind::kWrite) {
    out << (opened.error().kind == DropFailure::Kind::kDamaged
                ? "\nError: The drop is damaged or incomplete.\n"
                : "\nError: Decryption failed. Incorrect key?\n");
    return 1;
  }
  if (opened && opened->legacyText) {
    const std::string& text = opened->text;
    out << "\nWarning: Legacy text format detected.\n";
    if (outIsTerminal) {
      // The sender wrote this text: on a terminal it must not be able to drive it.
      out << EscapeControlsInText(text);
    } else {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    out.flush();
    return 0;
  }
  out << "Done.\n";

  // Escaped for the screen only: a sender must not be able to drive the receiver's terminal.
  if (!opened) {
    out << "Error writing file: " << EscapeControls(opened.error().name) << ": "
        << opened.error().message << "\n";
    return 1;
  }
  const std::string& name = opened->outputName;
  if (opened->bundleFiles) {
    return SaveBundle(reader->OpenContents(), directory, name, *opened->bundleFiles, out);
  }
  if (auto published = reader->Publish(); !published) {
    out << "Error writing file: " << EscapeControls(name) << ": " << published.error() << "\n";
    return 1;
  }
  out << "\n[SUCCESS] Saved as: " << EscapeControls(name) << "\n";
  out.flush();
  return 0;
}

}  // namespace korvel::client
