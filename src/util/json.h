#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kelto {

// Records keep their members in insertion (declaration) order; maps are built from sorted
// containers, so they come out sorted.
using Json = nlohmann::ordered_json;

// Compact JSON with '<', '>', '&', U+2028 and U+2029 escaped, so answers are safe to embed in
// HTML. Invalid UTF-8 in strings becomes U+FFFD instead of failing the answer.
std::string ToJson(const Json& value);
void AppendJson(std::string& out, const Json& value);
// One string value, escaped as above: for writers that skip the JSON tree on large answers.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace kelto
