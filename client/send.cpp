#include "client/send.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "client/file_io.hpp"
#include "client/payload.hpp"
#include "client/tracked_reader.hpp"
#include "crypto/cipher.hpp"

namespace korvel::client {

namespace {

constexpr std::int64_t kMaxFileSize = 10485760;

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
  if (info.st_size > kMaxFileSize) {
    out << "Error: File exceeds 10MB limit.\n";
    return 1;
  }
  const std::string name = BaseName(path);
  out << "Reading " << name << "...\n";

  // The file's contents live only until they are sealed; only the sealed text is uploaded.
  SecurePayload payload;
  auto contents = ReadWholeFile(path, kMaxFileSize);
  if (!contents) {
    out << "Error: Could not read file: " << path << ": " << contents.error() << "\n";
    return 1;
  }
  if (contents->size() > static_cast<std::size_t>(kMaxFileSize)) {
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
  auto response = transport.Post(serverURL + "/upload", "text/plain", body);
  if (!response) {
    out << "\nConnection error: " << response.error() << "\n";
    return 1;
  }
  if (response->status != 200) {
    out << "\nServer Error: " << response->statusText << "\n";
    return 1;
  }

  const std::string& id = response->body;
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
