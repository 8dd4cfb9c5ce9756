// A request target's path and query.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/url.h"

namespace {

// Starts with "/", and holds no empty, "." or ".." segment and no trailing slash.
bool IsClean(const std::string& path) {
  if (path == "/") return true;
  // The added slash lets the searches for "/./" and "/../" also find a dot segment at the end, and
  // turns a trailing slash into "//": "/a/" becomes "/a//". The root would fail that test, so it
  // is accepted first.
  const std::string closed = path + "/";
  return path.starts_with('/') && closed.find("//") == std::string::npos &&
         closed.find("/./") == std::string::npos && closed.find("/../") == std::string::npos;
}

void CheckPath(std::string_view raw) {
  if (!IsClean(kelto::http::CleanPath(raw))) __builtin_trap();
  const auto decoded = kelto::http::DecodePath(raw);
  if (!decoded) return;
  if (decoded->size() > raw.size() || decoded->find('\0') != std::string::npos) __builtin_trap();
  // Decoding can bring new slashes and dots into the path, so the decoded form is cleaned and
  // checked again.
  if (!IsClean(kelto::http::CleanPath(*decoded))) __builtin_trap();
}

void CheckQuery(std::string_view query) {
  // Decoding never lengthens a component.
  size_t decoded = 0;
  for (const auto& [name, value] : kelto::http::ParseQuery(query)) {
    decoded += name.size() + value.size();
  }
  if (decoded > query.size()) __builtin_trap();
  // Any bytes must survive escaping and decoding, not only those that form a valid query.
  if (kelto::http::DecodeQueryComponent(kelto::http::Escape(query)) != query) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckPath(text);
  CheckQuery(text);
  return 0;
}
