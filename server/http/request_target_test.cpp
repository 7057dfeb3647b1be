/*
 * Runs DecodeTargetPath over one table of targets, where nullopt marks those it must refuse.
 */
#include "server/http/request_target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel::server {
namespace {

TEST(DecodeTargetPath, DecodesEscapesOfThePathOnly) {
  struct Case {
    const char* target;
    std::optional<std::string> path;
  };
  // The NUL row gives its length, 10 characters and the NUL, since a string built from the bare
  // literal would stop before it.
  const Case cases[] = {
      {"/download/abc", "/download/abc"},
      {"/download/%2e%2E", "/download/.."},
      {"/download/a%2Fb%5cc", "/download/a/b\\c"},
      {"/download/%00", std::string("/download/\0", 11)},
      {"/download/a+b", "/download/a+b"},
      {"/p?q=%zz", "/p"},
      {"http://h:8080/download/x%41", "/download/xA"},
      {"/download/%", std::nullopt},
      {"/download/%4", std::nullopt},
      {"/download/%zz", std::nullopt},
      {"*", std::nullopt},
      {"download", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the target in a failure, as the rows share one assertion.
    SCOPED_TRACE(c.target);
    EXPECT_EQ(DecodeTargetPath(c.target), c.path);
  }
}

}  // namespace
}  // namespace korvel::server
