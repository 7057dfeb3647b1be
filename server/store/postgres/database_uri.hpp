// A database connection text fit to print: the same libpq URI (or key=value text) with any
// password left out, so that the banner and the logs can name the store. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvel::server {

// "postgresql://user:secret@host/db?sslmode=require&password=x" gives
// "postgresql://user@host/db?sslmode=require"; "host=h password='a b' dbname=d" gives
// "host=h dbname=d".
std::string WithoutPassword(std::string_view uri);

}  // namespace korvel::server
