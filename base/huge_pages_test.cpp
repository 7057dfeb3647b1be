#include "base/huge_pages.hpp"

#include <gtest/gtest.h>

namespace korvel::base {
namespace {

// Small buffers keep their size; large ones grow to the next block of whole huge pages, and by
// less than one huge page.
TEST(HugePages, RoomFillsWholeHugePagesForLargeBuffersOnly) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kHugePageWorthy - 1}) {
    EXPECT_EQ(HugePageRoom(size), size);
  }
  for (const std::size_t size :
       {kHugePageWorthy, kHugePageWorthy + 1, 3 * kHugePageSize - kAllocatorOverhead,
        3 * kHugePageSize - kAllocatorOverhead + 1, std::size_t{10} << 20}) {
    SCOPED_TRACE(size);
    const std::size_t room = HugePageRoom(size);
    EXPECT_GE(room, size);
    EXPECT_LT(room - size, kHugePageSize);
    EXPECT_EQ((room + kAllocatorOverhead) % kHugePageSize, 0u);
  }
}

}  // namespace
}  // namespace korvel::base
