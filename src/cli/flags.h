#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kelto::cli {

struct Flags {
  enum class Outcome { kRun, kHelp, kInvalid };
  Outcome outcome = Outcome::kRun;
  bool version = false;
  std::string error;  // what was wrong, for kInvalid
};

// Parses every argument after the program name. The only flag is a boolean `version`, written
// -version or --version, optionally with =value; -h and -help ask for the usage text.
Flags ParseFlags(std::span<const std::string_view> args);

// "Usage of <program>:" and the flag's description.
std::string Usage(std::string_view program);

}  // namespace kelto::cli
