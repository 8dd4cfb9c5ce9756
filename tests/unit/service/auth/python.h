#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto::test {

// Runs `program` with Debian's python3 (where python3-jwt and python3-bcrypt live), `args`
// as sys.argv[1:] and no shell in between; its standard output without the final line break.
// A failure to start or a non-zero exit fails the current test.
std::string Python(std::string_view program, const std::vector<std::string>& args);

}  // namespace kelto::test
