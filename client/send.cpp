#include "client/send.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "base/file_io.hpp"
#include "client/payload.hpp"
#include "client/text_escape.hpp"
#include "client/tracked_reader.hpp"
#include "crypto/cipher.hpp"

namespace korvel::client {

namespace {

// A drop ID is 36 characters; anything much longer is not worth reading.
constexpr std::size_t kAnswerLimit = 256;

// The 36-character lower-case UUID form: 8-4-4-4-12 hex digits. Nothing else is shown as an ID:
// the answer goes to the terminal and into a command the user may paste.
bool IsDropId(std::string_view id) {
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The payload's JSON text, sealed as it is written: the text itself is never held whole.
std::expected<std::string, std::string> SealPayload(const SecurePayload& payload,
                                                    std::span<const std::uint8_t> key) {
  auto sealer = crypto::Sealer::Start(key, MarshalledPayloadSize(payload));
  if (!sealer) {
    return std::unexpected(sealer.error());
  }
  std::expected<void, std::string> added;
  MarshalPayloadTo(payload, [&](std::string_view piece) {
    if (added) {
      added = sealer->Add(AsBytes(piece));
    }
  });
  if (!added) {
    return std::unexpected(added.error());
  }
  return sealer->Finish();
}

}  // namespace

int Send(const std::string& serverURL, const std::string& path, std::ostream& out,
         std::ostream& err, Transport& transport) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    out << "Error: File not found: " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (info.st_size > static_cast<std::int64_t>(kMaxFileSize)) {
    out << "Error: File exceeds 10MB limit.\n";
    return 1;
  }
  const std::string name = BaseName(path);
  out << "Reading " << name << "...\n";

  // The file's contents live only until they are sealed; only the sealed text is uploaded.
  SecurePayload payload;
  auto contents = base::ReadWholeFile(path, kMaxFileSize);
  if (!contents) {
    out << "Error: Could not read file: " << path << ": " << contents.error() << "\n";
    return 1;
  }
  if (contents->size() > kMaxFileSize) {
    out << "Error: File exceeds 10MB limit.\n";  // it grew after the size check
    return 1;
  }
  payload.Filename = name;
  payload.Data = std::move(*contents);

  out << "Encrypting... ";
  out.flush();
  auto key = crypto::GenerateKey();
  if (!key) {
    err << "Internal error: cannot generate a key: " << key.error() << "\n";
    return 2;
  }
  auto sealed = SealPayload(payload, *key);
  payload = {};
  if (!sealed) {
    err << "Internal error: cannot seal the file: " << sealed.error() << "\n";
    return 2;
  }
  out << "Done.\n";

  TrackedReader reader(*sealed, static_cast<std::int64_t>(sealed->size()), out);
  out << "Uploading to Dead Drop...\n";
  out.flush();
  const BodySource body = [&reader](std::span<char> buffer) { return reader.Read(buffer); };
  auto response = transport.Post(serverURL + "/upload", "text/plain", body, kAnswerLimit);
  if (!response) {
    out << "\nConnection error: " << response.error().message << "\n";
    return 1;
  }
  if (response->status != 200) {
    out << "\nServer Error: " << EscapeControls(response->statusText) << "\n";
    return 1;
  }
  const std::string& id = response->body;
  if (!IsDropId(id)) {
    out << "\nError: The server did not answer with a drop ID.\n";
    return 1;
  }

  const std::string keyText = crypto::EncodeKeyText(*key);
  out << "\n[SECURE DROP CREATED]\n"
      << "ID:  " << id << "\n"
      << "KEY: " << keyText << "\n"
      << "\nTo retrieve:\n"
      << "korvel get -id " << id << " -key " << keyText << "\n";
  out.flush();
  return 0;
}

}  // namespace korvel::client
