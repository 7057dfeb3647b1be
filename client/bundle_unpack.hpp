// A received bundle, already verified whole, unpacked from its tar (read by libarchive) into a
// new directory: filled under a hidden name beside the target and renamed to it only once every
// entry has been checked and written, replacing what has the name as a received file does.
//
// Refused, with one line naming the entry (escaped for the terminal) and nothing left behind:
// anything but directories and regular files (links, hard links, devices, FIFOs), names the
// rules of bundle_names.hpp refuse (absolute, "..", empty, control characters), an entry given
// twice, and a count of regular files other than the metadata's. Regular files keep their
// permission bits (0777 mask); directories get the usual mode. One thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "base/file_descriptor.hpp"

namespace korvel::client {

// Reads the tar from `tar` (at its start) into `directory`/`outputName`; the count of regular
// files, or the one line's text of the failure.
std::expected<std::uint64_t, std::string> UnpackBundle(int tar,
                                                       const std::filesystem::path& directory,
                                                       const std::string& outputName,
                                                       std::uint64_t files);

// What `get` does with a bundle: "Unpacking... ", then the "Saved as" line naming the directory
// and the count, or the failure's line. Returns the exit status.
int SaveBundle(std::expected<base::UniqueFd, std::string> tar,
               const std::filesystem::path& directory, const std::string& outputName,
               std::uint64_t files, std::ostream& out);

}  // namespace korvel::client
