/*
 * Rounds up the capacity of large buffers and asks Linux for huge pages beneath them.
 */
#include "base/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace korvel::base {

std::size_t HugePageRoom(std::size_t size) {
  if (size < kHugePageWorthy) {
    return size;
  }
  // 5 MiB becomes three huge pages, 6291456 bytes, less 64 for the allocator: 6291392.
  return (size + kAllocatorOverhead + kHugePageSize - 1) / kHugePageSize * kHugePageSize -
         kAllocatorOverhead;
}

void PreferHugePages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (size < kHugePageWorthy) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the address is rounded down.
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  // Advice only: a kernel without transparent huge pages refuses it, and nothing changes.
  static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
#else
  static_cast<void>(data);
  static_cast<void>(size);
#endif
}

}  // namespace korvel::base
