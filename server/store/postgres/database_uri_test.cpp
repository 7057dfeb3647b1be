#include "server/store/postgres/database_uri.hpp"

#include <gtest/gtest.h>

namespace korvel::server {
namespace {

TEST(WithoutPassword, KeepsEverythingButThePassword) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"postgresql://korvel:s3cret@127.0.0.1:5432/korvel",
       "postgresql://korvel@127.0.0.1:5432/korvel"},
      {"postgres://u:p%40ss@db/x?sslmode=require", "postgres://u@db/x?sslmode=require"},
      {"postgresql://u:a@b@host/db", "postgresql://u@host/db"},
      {"postgresql://host/db?password=x&sslmode=verify-full&connect_timeout=3",
       "postgresql://host/db?sslmode=verify-full&connect_timeout=3"},
      {"postgresql://u@host?password=x", "postgresql://u@host"},
      {"postgresql://", "postgresql://"},
      {"postgresql://[::1]:5432/db", "postgresql://[::1]:5432/db"},
      {"host=h password=secret dbname=d", "host=h dbname=d"},
      {"host=h password = 'it\\'s a secret' dbname=d", "host=h dbname=d"},
      {"password=secret", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithoutPassword(c.text), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace korvel::server
