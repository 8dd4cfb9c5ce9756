#pragma once

#include <string_view>

namespace kelto {

// At least one lower-case letter, one upper-case letter and one digit, ten characters or more.
// The server checks new passwords with it and the front end gets it to check forms the same way.
inline constexpr std::string_view kPasswordRegex = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";

}  // namespace kelto
