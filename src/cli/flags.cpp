/*
 * Turns command-line arguments into a Flags value and formats the usage text. ParseFlags reads the
 * arguments in order and returns at the first help request or error, so later ones are not looked
 * at. When the version flag is repeated, the last value counts.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include "config/convert.h"

namespace kelto::cli {
namespace {

Flags Invalid(std::string error) {
  return Flags{.outcome = Flags::Outcome::kInvalid, .version = false, .error = std::move(error)};
}

}  // namespace

Flags ParseFlags(std::span<const std::string_view> args) {
  Flags flags;
  for (const std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-')
      return Invalid(fmt::format("unexpected argument: {}", arg));
    // One or two dashes are dropped. A bare "--" leaves an empty name, which is refused below as
    // undefined.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value = "true";
    const size_t eq = name.find('=');
    const bool has_value = eq != std::string_view::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help takes no value, so "-h=1" falls through to the undefined-flag error.
    if ((name == "h" || name == "help") && !has_value) {
      flags.outcome = Flags::Outcome::kHelp;
      return flags;
    }
    if (name != "version") return Invalid(fmt::format("flag provided but not defined: -{}", name));
    const Result<bool> parsed = config::parseBool(value);
    if (!parsed) {
      return Invalid(fmt::format("invalid boolean value \"{}\" for -version: parse error", value));
    }
    flags.version = *parsed;
  }
  return flags;
}

std::string Usage(std::string_view program) {
  return fmt::format("Usage of {}:\n  -version\n    \tShow version information\n", program);
}

}  // namespace kelto::cli
