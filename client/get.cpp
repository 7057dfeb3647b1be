#include "client/get.hpp"

#include <limits.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "base/file_io.hpp"
#include "base/huge_pages.hpp"
#include "client/payload.hpp"
#include "client/text_escape.hpp"
#include "client/tracked_reader.hpp"
#include "crypto/cipher.hpp"

namespace korvel::client {

namespace {

// Progress of a body of undeclared length is shown against this many bytes.
constexpr std::int64_t kAssumedTotal = 10485760;
// Room reserved for a body of undeclared length, enough for a drop of the server's default size
// limit. Reserving claims address space only; pages count once written.
constexpr std::size_t kUndeclaredReserve = 16 * 1024 * 1024;

// The body of a download, whose length is rarely declared. Grown with realloc, which moves a
// large block by remapping its pages: the bytes are not copied again on the way in, and old and
// new block never take memory side by side (fresh pages are costly, on virtual machines most,
// hence also the hint for huge pages).
class BodyBuffer {
 public:
  void Reserve(std::size_t capacity) {
    if (capacity > capacity_) {
      Grow(base::HugePageRoom(capacity));
    }
  }
  void Append(std::string_view piece) {
    if (piece.empty()) {
      return;
    }
    if (piece.size() > capacity_ - size_) {
      Grow(std::max(size_ + piece.size(), 2 * capacity_));
    }
    std::memcpy(data_.get() + size_, piece.data(), piece.size());
    size_ += piece.size();
  }
  std::span<char> Contents() { return {data_.get(), size_}; }
  std::size_t Size() const { return size_; }
  void Release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  void Grow(std::size_t capacity) {
    char* grown = static_cast<char*>(std::realloc(data_.get(), capacity));
    if (grown == nullptr) {
      throw std::bad_alloc();
    }
    static_cast<void>(data_.release());
    data_.reset(grown);
    base::PreferHugePages(grown + size_, capacity - size_);
    capacity_ = capacity;
  }

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// "downloaded_" plus the last element of `filename` in either path syntax, so the file always
// lands in the directory it is saved to.
std::string OutputName(std::string_view filename) {
  const std::size_t cut = filename.find_last_of("/\\");
  return "downloaded_" +
         std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

// No drop that `send` makes is longer than this: the record of the largest file (10,485,760
// bytes) under the longest name (NAME_MAX, 255 bytes, each escaped to at most six characters) is
// at most 12 + 2 + 6 * 255 + 9 + 4 * ceil(10485760 / 3) + 2 = 13,982,571 bytes of JSON, which
// seal to 4 * ceil((13,982,571 + 28) / 3) = 18,643,468 characters, about 17.8 MiB.
std::size_t MaxSealedRecordSize() {
  return crypto::SealedTextLength(MaxMarshalledPayloadSize(NAME_MAX, kMaxFileSize));
}

}  // namespace

int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr,
        std::ostream& out, bool outIsTerminal, std::ostream& /*err*/, Transport& transport,
        const std::filesystem::path& directory) {
  // Checked first: a drop is burnt by fetching it, so a typo in the key must not get that far.
  const auto key = crypto::DecodeKeyText(keyStr);
  if (!key) {
    out << "Error: Invalid key format.\n";
    return 1;
  }

  out << "Connecting to Dead Drop...\n";
  out.flush();
  // Whatever the server sends, no more than a drop can hold is kept.
  const std::size_t maxBody = MaxSealedRecordSize();
  bool tooLarge = false;
  BodyBuffer body;
  std::optional<TrackedReader> tracker;
  const DownloadSink sink{
      .onHead =
          [&](const Response& head) {
            if (head.status != 200) {
              return false;
            }
            if (head.contentLength > static_cast<std::int64_t>(maxBody)) {
              tooLarge = true;
              return false;
            }
            body.Reserve(head.contentLength >= 0 ? static_cast<std::size_t>(head.contentLength)
                                                 : kUndeclaredReserve);
            tracker.emplace(head.contentLength > 0 ? head.contentLength : kAssumedTotal, out);
            return true;
          },
      .onData =
          [&](std::string_view piece) {
            if (piece.size() > maxBody - body.Size()) {
              tooLarge = true;
              return false;
            }
            body.Append(piece);
            tracker->Count(piece.size());
            return true;
          },
  };
  const auto response = transport.Get(serverURL + "/download/" + id, sink);
  // A download can fail with its progress line begun: a message then goes below it.
  const char* endLine =
      tracker && tracker->BytesRead() > 0 && tracker->BytesRead() != tracker->Total() ? "\n" : "";
  if (!response) {
    out << endLine << "Connection error: " << response.error().message << "\n";
    return 1;
  }
  if (response->status != 200) {
    out << "Error: File not found, expired, or already retrieved.\n";
    return 1;
  }
  if (tooLarge) {
    out << endLine << "Error: The server sent more than any drop holds.\n";
    return 1;
  }
  if (!tracker) {
    tracker.emplace(kAssumedTotal, out);
  }
  tracker->Count(0);  // the read that finds the end of the body

  out << "Decrypting... ";
  out.flush();
  // Opened where it lies: the plaintext is a view into the body's buffer.
  const auto plaintext = crypto::DecryptInPlace(body.Contents(), *key);
  if (!plaintext) {
    out << "\nError: Decryption failed. Incorrect key?\n";
    return 1;
  }
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  auto payload = ParsePayload(text);
  if (!payload) {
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
  body.Release();
  out << "Done.\n";

  const std::string name = OutputName(payload->Filename);
  if (auto written = base::WriteWholeFile((directory / name).string(), payload->Data); !written) {
    out << "Error writing file: " << EscapeControls(name) << ": " << written.error() << "\n";
    return 1;
  }
  // Escaped for the screen only: a sender must not be able to drive the receiver's terminal.
  out << "\n[SUCCESS] Saved as: " << EscapeControls(name) << "\n";
  out.flush();
  return 0;
}

}  // namespace korvel::client
