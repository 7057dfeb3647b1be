// The option parser on arbitrary argument lists: NUL bytes split the input into arguments.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/flags.hpp"

// Splits the input into arguments, parses them against one fixed option set of plain, switch and
// repeated options, and traps when a successful parse lacks the shape that set implies. A refused
// list is an accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvel::cli::OptionKind;
  static const korvel::cli::OptionSet set = {"get",
                                             {{"id", "", "File ID"},
                                              {"key", "", "Decryption Key"},
                                              {"host", "h", "URL"},
                                              {"text", "", "Switch", OptionKind::kSwitch},
                                              {"file", "", "Files", OptionKind::kRepeated}}};
  // Starts with one empty argument, so empty input still gives a list of one, and "a", NUL, NUL,
  // "b" gives "a", "" and "b".
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::ostringstream err;
  korvel::cli::ParsedOptions parsed = korvel::cli::ParseOptions(set, args, err);
  // `values` must hold all five declared options, the repeated one included.
  if (parsed.status == korvel::cli::ParseStatus::kOk &&
      (parsed.values.size() != 5 || parsed.repeated.size() != 1 ||
       (parsed["text"] != "" && parsed["text"] != "true"))) {
    __builtin_trap();
  }
  return 0;
}
