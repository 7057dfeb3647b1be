// Large buffers on huge pages.
//
// The first write to each 4 KiB page of fresh memory traps into the kernel, which finds and
// zeroes the page. A multi-megabyte buffer pays thousands of those traps, and on virtual machines
// each one is dear: before these hints most of a 5 MiB send or get went on them. Transparent huge
// pages take 2 MiB per trap instead.
//
// Hints only: they change no contents and cannot fail, and where huge pages are unavailable they
// do nothing. Buffers under kHugePageWorthy bytes are left alone. Thread-safe.
#pragma once

#include <cstddef>

namespace korvel::base {

inline constexpr std::size_t kHugePageWorthy = 4 * 1024 * 1024;
inline constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;
// What the allocator adds to a large block (its header, a string's terminator), with room to
// spare.
inline constexpr std::size_t kAllocatorOverhead = 64;

// A capacity of at least `size` for a large buffer such that the allocator's block is a whole
// number of huge pages: the kernel then places it on a huge-page boundary and every page of it
// can be huge. At most one huge page more than `size`, and pages never written cost nothing.
std::size_t HugePageRoom(std::size_t size);

// Advises the kernel that the allocated but not yet written memory at `data` may take huge pages.
void PreferHugePages(void* data, std::size_t size);

// Reserves room for at least `size` elements in `buffer` (a std::vector or std::string of bytes)
// and gives the hint for that room, before anything is written there.
template <class Buffer>
void ReserveLarge(Buffer& buffer, std::size_t size) {
  static_assert(sizeof(*buffer.data()) == 1, "sizes are counted in bytes");
  buffer.reserve(HugePageRoom(size));
  PreferHugePages(buffer.data(), buffer.capacity());
}

}  // namespace korvel::base
