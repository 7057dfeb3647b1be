/*
 * Carries out one upload: a text goes to SendText, while files are opened as an UploadBody, sealed
 * under a new key and pulled by the transport through a callback. Input is opened before a key is
 * made, so a bad path ends the run early. The callback refers to the body and the progress
 * tracker, which must outlive the Post call. A read that fails midway is kept in the body and
 * looked at after Post.
 */
#include "client/send.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/bundle_writer.hpp"
#include "client/link.hpp"
#include "client/payload.hpp"
#include "client/send_text.hpp"
#include "client/text_escape.hpp"
#include "client/tracked_reader.hpp"
#include "client/upload_body.hpp"
#include "client/upload_headers.hpp"
#include "client/upload_report.hpp"
#include "crypto/cipher.hpp"

namespace korvel::client {

namespace {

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
  // Taken out before the plan is moved: arguments are evaluated in no fixed order, so reading it
  // inside the call could meet a moved-from plan.
  const std::uint64_t files = plan->files;
  return UploadBody::ForBundle(OpenBundleTar(std::move(*plan)), files);
}

std::optional<UploadBody> OpenFile(const std::string& path, std::string& name, std::ostream& out) {
  struct stat info {};
  // Tells a path that cannot be looked up, reported before any "Reading" line, from a file that
  // exists but cannot be opened, reported after it.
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
  // A text wins when files are named as well.
  if (request.text) {
    return SendText(serverURL, *request.text, request.expire, out, err, transport, style);
  }
  if (request.files.empty()) {
    out << "Error: -file or -text is required\n";
    return 1;
  }
  // For a bundle this is just the first path, used below when a failure names no file of its own.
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
  const auto headers = UploadHeaders(*key, body->Chunked(), request.expire);
  if (!headers) {
    err << "Internal error: " << headers.error() << "\n";
    return 2;
  }
  out << "Done.\n";

  TrackedReader tracker(body->ProgressTotal(), out, style);
  out << "Uploading to Dead Drop...\n";
  out.flush();
  const BodySource source = [&body, &tracker](std::span<char> buffer) {
    const std::size_t n = body->Read(buffer);
    if (n != kAbortBody) {
      // The bar advances by LastProgress, not by `n`: `n` counts sealed bytes, which need not be
      // the unit of ProgressTotal. An aborted read is not counted.
      tracker.Count(body->LastProgress());
    }
    return n;
  };
  auto response = transport.Post(serverURL + "/upload", body->ContentType(), *headers, source,
                                 kUploadAnswerLimit);
  // Comes before the response, because the transport's own result would hide that the file was the
  // cause.
  if (const UploadFailure* failure = body->Failure()) {
    if (failure->kind == UploadFailure::Kind::kSeal) {
      err << "Internal error: cannot seal the file: " << failure->message << "\n";
      return 2;
    }
    // The leading line feed ends the progress line.
    out << "\nError: Could not read file: "
        << (failure->path.empty() ? path : EscapeControls(failure->path)) << ": "
        << failure->message << "\n";
    return 1;
  }
  return ReportUpload(response, serverURL, *key, out, err);
}

}  // namespace korvel::client
