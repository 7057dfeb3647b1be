// Opens a drop as its bytes arrive and writes the file inside it to a pending file in the
// directory it is saved to, named only once the whole drop has been authenticated. The first
// byte tells the format: a chunked drop (0x8B) or the sealed text of a record.
//
// Sealed text is opened as it comes and its record read as it is opened (PayloadStreamReader);
// its tag is only checked at the end, so nothing is named before Finish. Its length is held to
// `textLimit`, the longest text a sender makes. A text that does not open is still read to its
// end (the progress line moves as for any other download) and fails in Finish.
// A chunked drop is checked as it comes (key commitment, metadata, each chunk) and stops at the
// first fault; its metadata gives the name and the size the progress line counts against.
//
// Failures carry a kind for the message the caller prints. One thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_descriptor.hpp"

namespace korvel::client {

struct DropFailure {
  enum class Kind {
    kTooLarge,   // more sealed text than any record makes
    kNotOpened,  // the key does not open the drop (or sealed text that is damaged)
    kDamaged,    // a chunked drop that the key opens is changed, cut short or extended
    kWrite,      // the file could not be written; `name` is the name it was to get
  };
  Kind kind;
  std::string message;
  std::string name;
};

// "downloaded_" plus the last element of `filename` in either path syntax, so the file always
// lands in the directory it is saved to.
std::string OutputName(std::string_view filename);

class DropReader {
 public:
  // `declaredLength` is the answer's declared length, -1 if none.
  DropReader(std::span<const std::uint8_t> key, std::filesystem::path directory,
             std::int64_t declaredLength, std::uint64_t textLimit);
  DropReader(DropReader&&) noexcept;
  DropReader& operator=(DropReader&&) noexcept;
  ~DropReader();

  // Takes the next piece of the body; false when reading on is of no use (Failure says why).
  bool Add(std::string_view piece);
  // The body is all there: writes out what the file holds back, so that a failed write shows in
  // Failure before Finish is called. False when it failed.
  bool Drain();
  const DropFailure* Failure() const;
  // Whether any byte has arrived.
  bool Started() const;

  // The progress line: the total to count against, once known, and how far the last Add moved
  // the count. Sealed text counts its own bytes against its declared length (10 MiB when none is
  // declared); a chunked drop counts the file's bytes against the size in its metadata.
  std::optional<std::int64_t> ProgressTotal() const;
  std::size_t LastProgress() const;

  struct Opened {
    bool legacyText = false;  // no record: `text` is the whole plaintext, nothing is saved
    std::string text;
    std::string outputName;  // OutputName of the name in the record or the metadata
    // A bundle: its count of regular files, and outputName is its directory's (no ".tar").
    std::optional<std::uint64_t> bundleFiles;
  };
  // The body has ended: checks its end and tag and reads the record. A failure of kind kWrite
  // comes after the drop opened.
  std::expected<Opened, DropFailure> Finish();

  // Gives the file its output name in the directory, replacing what has that name.
  std::expected<void, std::string> Publish();
  // What was saved, from its first byte, for a bundle to be unpacked from; never given a name.
  std::expected<base::UniqueFd, std::string> OpenContents();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel::client
