/*
 * Pins the JSON text of file metadata in both directions: the exact bytes MarshalMetadata writes,
 * and which texts ParseMetadata reads as a tar bundle, as a plain file or not at all.
 */
#include "client/metadata.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel::client {
namespace {

TEST(Metadata, ABundleCarriesItsKindAndCountAfterTheFileKeys) {
  EXPECT_EQ(MarshalMetadata({"photos.tar", 10240, 12}),
            R"({"filename":"photos.tar","size":10240,"bundle":"tar","files":12})");
  EXPECT_EQ(MarshalMetadata({"a.bin", 3}), R"({"filename":"a.bin","size":3})");
}

// A kind other than exactly "tar", or none, still parses but gives no bundle, whereas "tar" with a
// missing, negative, quoted or fractional count fails the whole parse.
TEST(Metadata, OnlyATarBundleWithACountIsABundle) {
  struct Case {
    std::string json;
    // A count of 0 is still a bundle, so it must stay distinct from nullopt.
    std::optional<std::uint64_t> files;  // nullopt: no bundle
    bool parses = true;
  };
  const Case cases[] = {
      {R"({"filename":"a.tar","size":1,"bundle":"tar","files":0})", 0},
      {R"({"files":7,"bundle":"tar","filename":"a.tar","size":1})", 7},
      {R"({"filename":"a.tar","size":1,"files":7})", std::nullopt},
      {R"({"filename":"a.zip","size":1,"bundle":"zip","files":7})", std::nullopt},
      {R"({"filename":"a.tar","size":1,"bundle":"TAR","files":7})", std::nullopt},
      {R"({"filename":"a.tar","size":1,"bundle":"tar"})", std::nullopt, false},
      {R"({"filename":"a.tar","size":1,"bundle":"tar","files":-1})", std::nullopt, false},
      {R"({"filename":"a.tar","size":1,"bundle":"tar","files":"7"})", std::nullopt, false},
      {R"({"filename":"a.tar","size":1,"bundle":"tar","files":1.5})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto parsed = ParseMetadata(c.json);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      EXPECT_EQ(parsed->bundleFiles, c.files);
    }
  }
}

}  // namespace
}  // namespace korvel::client
