#include "server/store/drop_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace korvel::server {
namespace {

constexpr const char* kId = "0123abcd-4567-4890-abcd-ef0123456789";

TEST(DropId, IsARandomVersionFourUuid) {
  const std::string a = NewDropId();
  const std::string b = NewDropId();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(IsDropId(id));
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

// IDs come from a pool refilled many at a time: across several refills, and on threads of
// their own, none repeats.
TEST(DropId, NoneRepeatsAcrossDrawsAndThreads) {
  std::vector<std::string> ids(1000);
  std::vector<std::string> others(1000);
  {
    std::jthread other([&] {
      for (auto& id : others) id = NewDropId();
    });
    for (auto& id : ids) id = NewDropId();
  }
  ids.insert(ids.end(), others.begin(), others.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// Probe IDs are drop IDs to a store, but never an upload's.
TEST(DropId, ProbeIdsAreDropShapedButNeverDrawn) {
  std::vector<std::string> probes;
  for (std::size_t slot = 0; slot < kProbeSlots; ++slot) {
    probes.push_back(ProbeDropId(slot));
    SCOPED_TRACE(probes.back());
    EXPECT_TRUE(IsDropId(probes.back()));
    EXPECT_TRUE(IsProbeDropId(probes.back()));
  }
  std::sort(probes.begin(), probes.end());
  EXPECT_EQ(std::unique(probes.begin(), probes.end()), probes.end());
  for (const char* id :
       {kId, "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-0000000000f",
        "00000000-0000-0000-0000-0000000000fg"}) {
    EXPECT_FALSE(IsProbeDropId(id)) << id;
  }
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(IsProbeDropId(NewDropId()));
}

TEST(DropId, AcceptsOnlyTheLowerCaseHexForm) {
  EXPECT_TRUE(IsDropId(kId));
  // The version digits are not required: files placed by other means are drops too.
  EXPECT_TRUE(IsDropId("00000000-0000-0000-0000-000000000000"));
  for (const char* id :
       {"", ".", "..", "0123ABCD-4567-4890-abcd-ef0123456789",
        "0123abcd-4567-4890-abcd-ef01234567890", "0123abcd-4567-4890-abcd-ef012345678",
        "0123abcd4567-4890-abcd-ef0123456789-", "0123abcg-4567-4890-abcd-ef0123456789",
        "0123abcd-4567-4890-abcd/ef0123456789"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(IsDropId(id));
  }
}

}  // namespace
}  // namespace korvel::server
