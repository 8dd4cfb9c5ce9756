/*
 * Rethrows the current exception to learn its type, so that a catch-all handler can turn it into
 * an error with text.
 */
#include "http/recover.h"

#include <exception>

#include "http/context.h"

namespace kelto::http {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

Handler Recover() {
  return [](Context& ctx) -> Result<> {
    try {
      return ctx.Next();
    } catch (...) {
      return Fail(Error(CurrentExceptionText()));
    }
  };
}

}  // namespace kelto::http
