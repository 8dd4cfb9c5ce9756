// Any text, as a line of the JSON log format takes it from a client (a path, a method, an error):
// the line must be one object that a strict reader takes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  const std::string_view line =
      kelto::log::JsonLine(out, kelto::log::Level::kInfo, text).Text("path", text).Done();
  if (std::any_of(line.begin(), line.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    __builtin_trap();
  }
  const nlohmann::json object = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object() || !object.contains("message") || !object.contains("path") ||
      !object.at("message").is_string() || object.at("message") != object.at("path")) {
    __builtin_trap();
  }
  // ASCII comes back as it was sent.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && object.at("message") != text) __builtin_trap();
  return 0;
}
