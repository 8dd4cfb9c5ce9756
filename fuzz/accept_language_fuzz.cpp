// An Accept-Language header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/middleware/language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const std::string code = kelto::web::parseAcceptLanguage(header);
  // A primary subtag of one entry, lower-cased.
  if (code.size() > header.size()) __builtin_trap();
  // A range such as "pl-PL;q=0.8" must lose its region and weight, and a comma would mean that
  // entries ran together. An empty code passes.
  if (code.find_first_of(",;-ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) __builtin_trap();
  return 0;
}
