#include "client/send.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "client/bundle_writer.hpp"
#include "client/hints.hpp"
#include "client/link.hpp"
#include "client/payload.hpp"
#include "client/text_escape.hpp"
#include "client/tracked_reader.hpp"
#include "client/upload_body.hpp"
#include "crypto/cipher.hpp"
#include "crypto/claim.hpp"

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

// Several files or a folder: walked and sized before anything is sent, so a refusal comes first.
std::optional<UploadBody> OpenBundle(const std::vector<std::string>& paths, std::string& name,
                                     std::ostream& out) {
  auto plan = PlanBundle(paths);
  if (!plan) {
    out << "Error: " << plan.error() << "\n";
    return std::nullopt;
  }
  name = plan->name;
  out << "Reading " << EscapeControls(name) << "...\n";
  const std::uint64_t files = plan->files;
  return UploadBody::ForBundle(OpenBundleTar(std::move(*plan)), files);
}

std::optional<UploadBody> OpenFile(const std::string& path, std::string& name, std::ostream& out) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    out << "Error: File not found: " << path << ": " << std::strerror(errno) << "\n";
    return std::nullopt;
  }
  name = BaseName(path);
  out << "Reading " << name << "...\n";
  auto body = UploadBody::Open(path);
  if (!body) {
    if (body.error().kind == UploadFailure::Kind::kTooLarge) {
      out << "Error: File exceeds 10MB limit.\n";
    } else {
      out << "Error: Could not read file: " << path << ": " << body.error().message << "\n";
    }
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

int Send(std::string_view serverURLAsGiven, const SendRequest& request, std::ostream& out,
         std::ostream& err, Transport& transport, ProgressStyle style) {
  const std::string serverURL(WithoutTrailingSlashes(serverURLAsGiven));
  if (request.files.empty()) {
    out << "Error: -file is required\n";
    return 1;
  }
  const std::string& path = request.files.front();
  // The files are read, sealed and sent piece by piece as the upload goes: only the sealed bytes
  // leave, and never more than a few pieces of a file are in memory.
  std::string name;
  auto body =
      IsBundle(request.files) ? OpenBundle(request.files, name, out) : OpenFile(path, name, out);
  if (!body) {
    return 1;
  }

  out << "Encrypting... ";
  out.flush();
  auto key = crypto::GenerateKey();
  if (!key) {
    err << "Internal error: cannot generate a key: " << key.error() << "\n";
    return 2;
  }
  if (auto sealing = body->Seal(name, *key); !sealing) {
    err << "Internal error: cannot seal the file: " << sealing.error().message << "\n";
    return 2;
  }
  Headers headers;
  if (body->Chunked()) {
    // The server keeps the claim token's hash, so that only a holder of the key can burn the drop.
    auto claim = crypto::DeriveClaimToken(*key);
    if (!claim) {
      err << "Internal error: cannot derive the claim token: " << claim.error() << "\n";
      return 2;
    }
    headers.emplace_back("Korvel-Claim-Hash", claim->hashText);
  }
  out << "Done.\n";

  TrackedReader tracker(body->ProgressTotal(), out, style);
  out << "Uploading to Dead Drop...\n";
  out.flush();
  const BodySource source = [&body, &tracker](std::span<char> buffer) {
    const std::size_t n = body->Read(buffer);
    if (n != kAbortBody) {
      tracker.Count(body->LastProgress());
    }
    return n;
  };
  auto response =
      transport.Post(serverURL + "/upload", body->ContentType(), headers, source, kAnswerLimit);
  if (const UploadFailure* failure = body->Failure()) {
    if (failure->kind == UploadFailure::Kind::kSeal) {
      err << "Internal error: cannot seal the file: " << failure->message << "\n";
      return 2;
    }
    out << "\nError: Could not read file: "
        << (failure->path.empty() ? path : EscapeControls(failure->path)) << ": "
        << failure->message << "\n";
    return 1;
  }
  if (!response) {
    out << "\nConnection error: " << response.error().message << "\n";
    out.flush();
    WriteConnectionHint(err, serverURL, response.error());
    return 1;
  }
  if (response->status != 200) {
    out << "\nServer Error: " << EscapeControls(response->statusText) << "\n";
    out.flush();
    WriteUploadRefusalHint(err, *response);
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
      << "korvel get -id " << id << " -key " << keyText << "\n"
      << "\nLink: " << EscapeControls(FormatLink(serverURL, id, keyText)) << "\n";
  out.flush();
  err << "The receiver opens the link in a browser, or runs \"korvel get\" and pastes it.\n";
  return 0;
}

}  // namespace korvel::client
