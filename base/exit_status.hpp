// The process exit statuses of korvel, named once for every floor that ends a process or
// reports how a command ended.
#pragma once

namespace korvel::base {

inline constexpr int kExitSuccess = 0;  // the subcommand finished, or help was asked of a parser
inline constexpr int kExitFailure = 1;  // a reported failure, a missing subcommand or option
inline constexpr int kExitUsage = 2;    // a rejected argument, or an internal failure

}  // namespace korvel::base
