/*
 * Passes the drop operations on to a DirectoryStore opened on first use, and opens a new one when
 * another directory has taken its place at the path. Current hands out the held store without
 * looking at the path; Reopen does look, comparing device and inode. Create asks Replacement after
 * a failure whether there is another store to try. Two locks divide the work: reopening_ lets one
 * caller at a time look and open, while mutex_ guards the current store and its identity for short
 * moments and is taken second.
 */
#include "server/store/directory/reopening_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace korvel::server {

ReopeningStore::ReopeningStore(std::string path, DirectoryStoreOptions options)
    : path_(std::move(path)), options_(options) {}

// A null from Reopen means another caller opened the store between the check here and Reopen's, so
// the check is made again; callers thus get a store or an error, never null.
StorageResult<DirectoryStore*> ReopeningStore::Current() {
  {
    const std::lock_guard lock(mutex_);
    if (current_ != nullptr) return current_;
  }
  auto store = Reopen();
  if (!store || *store != nullptr) return store;
  return Current();
}

// Returns the newly opened store, null when the current one is still what the path leads to, or an
// error.
StorageResult<DirectoryStore*> ReopeningStore::Reopen() {
  // Looked at and opened outside mutex_: a slow device must not hold up the others' Current.
  const std::lock_guard one(reopening_);
  const std::string path = path_.empty() ? "." : path_;
  struct stat info {};
  const int error = ::stat(path.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (error != 0) {
    const std::lock_guard lock(mutex_);
    current_ = nullptr;  // what it held is no longer at the path
    // A missing directory holds no drops; anything else in its place is a fault.
    return std::unexpected(
        StorageError{error == ENOENT ? StorageErrorKind::kNotFound : StorageErrorKind::kIo,
                     "open " + path + "/: " + std::generic_category().message(error)});
  }
  {
    const std::lock_guard lock(mutex_);
    // The device belongs in the comparison because inode numbers are unique only within one file
    // system.
    if (current_ != nullptr && info.st_dev == device_ && info.st_ino == inode_) return nullptr;
  }
  // The status was taken before this opening. Should the directory be swapped in between, the
  // older identity is recorded, and the next Reopen finds a mismatch and opens again.
  auto opened = DirectoryStore::Open(path, options_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::lock_guard lock(mutex_);
  // Stores that were replaced stay in opened_, because callers use the plain pointer from Current
  // after mutex_ is released and may still be working in an older store.
  current_ = opened_.emplace_back(std::move(*opened)).get();
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return current_;
}

// Null means there is no other store to try, so the caller's first failure stands.
StorageResult<DirectoryStore*> ReopeningStore::Replacement(DirectoryStore* failed) {
  auto fresh = Reopen();
  if (!fresh) return fresh;
  if (*fresh != nullptr) return fresh;
  // Another request may have reopened it first: then its store is the one to try.
  const std::lock_guard lock(mutex_);
  return current_ != failed ? current_ : nullptr;
}

StorageResult<std::unique_ptr<DropWriter>> ReopeningStore::Create(
    std::string_view id, const DropAttributes& attributes) {
  auto store = Current();
  if (!store) return std::unexpected(std::move(store.error()));
  auto writer = (*store)->Create(id, attributes);
  // These two failures go back at once, without a look at the path. Others, kExists among them,
  // cost a stat of the path before they are returned.
  if (writer || writer.error().kind == StorageErrorKind::kInvalidId ||
      writer.error().kind == StorageErrorKind::kUnsupported) {
    return writer;
  }
  // The directory may have been replaced under its path; then the fresh one answers.
  auto fresh = Replacement(*store);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (*fresh == nullptr) return writer;
  // One retry: a failure of the fresh store is returned as it is.
  return (*fresh)->Create(id, attributes);
}

StorageResult<std::unique_ptr<DropReader>> ReopeningStore::Take(std::string_view id,
                                                                const ClaimCheck& check) {
  return AgainWhereReplaced([&](DropStore& store) { return store.Take(id, check); });
}

StorageResult<void> ReopeningStore::Revoke(std::string_view id, std::string_view presentedHash) {
  return AgainWhereReplaced([&](DropStore& store) { return store.Revoke(id, presentedHash); });
}

StorageResult<DropMetadata> ReopeningStore::Stat(std::string_view id) {
  return AgainWhereReplaced([&](DropStore& store) { return store.Stat(id); });
}

StorageResult<DropMetadata> ReopeningStore::Peek(std::string_view id) {
  return AgainWhereReplaced([&](DropStore& store) { return store.Peek(id); });
}

// Works on the store Current gives and does not retry, so a failure here does not by itself lead
// to a look at the path; the same goes for Usage, Count and RemoveLeftovers.
StorageResult<void> ReopeningStore::Sweep(std::chrono::system_clock::time_point now,
                                          std::chrono::nanoseconds retention,
                                          const SweepReport& report) {
  auto store = Current();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->Sweep(now, retention, report);
}

StorageResult<StorageUsage> ReopeningStore::Usage(UsageWanted wanted) {
  auto store = Current();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->Usage(wanted);
}

StorageResult<std::uint64_t> ReopeningStore::Count() {
  auto store = Current();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->Count();
}

StorageResult<void> ReopeningStore::RemoveLeftovers(const SweepReport& report) {
  auto store = Current();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->RemoveLeftovers(report);
}

// Counts the replaced stores as well as the current one: 0 before the first opening, 2 after one
// replacement.
std::size_t ReopeningStore::Opened() {
  const std::lock_guard lock(mutex_);
  return opened_.size();
}

}  // namespace korvel::server
