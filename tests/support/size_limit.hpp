// Server settings that differ from the defaults only in the upload size limit. Pure.
#pragma once

#include <cstdint>

#include "tests/support/server_process.hpp"

namespace korvel::testing {

ServerSettings WithLimit(std::int64_t maxFileSize);

}  // namespace korvel::testing
