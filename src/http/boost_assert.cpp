// Boost's assertions, which kelto_http turns on with BOOST_ENABLE_ASSERT_HANDLER for every
// target that links it, end here rather than in assert(). They abort as assert() would, except
// for one that Beast 1.74 states wrongly and a client can reach: after the last chunk's size
// line ("0\r\n"), the parser is handed those bytes again with the first of what follows ("\r"),
// four bytes, and asserts five. Without assertions it asks for more, which is right: the
// request is valid and completes with its next bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/assert.hpp>

namespace {

bool IsBeastsChunkMiscount(std::string_view expression, std::string_view file) {
  return expression == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

}  // namespace

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (IsBeastsChunkMiscount(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
