// A bundle: several files, or a folder's contents, sent as one POSIX pax tar (written by
// libarchive) that is made as the upload pulls it, so memory stays the same whatever the files'
// sizes.
//
// PlanBundle walks the paths first: regular files and directories only (the paths given are
// followed when they are links, nothing below them is), names checked by bundle_names.hpp, two
// paths with the same base name refused. It then sizes the tar exactly by writing it once with
// the files' contents counted, not read, since the chunked metadata states the size before any
// contents. A refusal is one line's text naming the path (escaped for the terminal).
//
// BundleTar gives the tar's bytes as a PlainSource. Each file is opened again as its turn comes
// (never through a link) and must still be a regular file of the size planned: one that changed
// fails the source with the file's path. One thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "client/plain_source.hpp"

namespace korvel::client {

struct BundleEntry {
  std::string path;  // where it is on this machine
  std::string name;  // in the tar: relative, "/" between parts
  bool directory = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits only
  std::int64_t mtime = 0;
};

struct BundlePlan {
  std::string name;  // what the drop is called: "<name>.tar"
  std::vector<BundleEntry> entries;
  std::uint64_t files = 0;  // regular files among the entries
  std::uint64_t tarSize = 0;
};

// Whether `paths` (what -file named, in order) go as a bundle: more than one, or one directory.
bool IsBundle(const std::vector<std::string>& paths);

// A single directory gives its contents at the tar's top level under the directory's name;
// several paths give each under its base name, in a drop called "files".
std::expected<BundlePlan, std::string> PlanBundle(const std::vector<std::string>& paths);

std::unique_ptr<PlainSource> OpenBundleTar(BundlePlan plan);

}  // namespace korvel::client
