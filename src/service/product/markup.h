#pragma once

#include <optional>
#include <string>
#include <string_view>

// Markup of product descriptions on its way to the translation model and back: the model sees
// bare element names and image alt texts; its answer is merged into the stored markup, which
// keeps every attribute, comment, directive and processing instruction. Both ways, text is
// written with & < > escaped and attribute values (always in double quotes) with & < ", so that
// no text or value turns into markup.
namespace kelto::product {

struct CleanedPrompt {
  std::string text;
  // False when the tokenizer met an error: `text` then holds only what came before it.
  bool complete = false;
};

// Text escaped again, start and end tags with bare names, img keeping only its alt attributes;
// comments, instructions and directives dropped.
CleanedPrompt cleanForPrompt(std::string_view text);

// The text between the first `start` and the first `end` after it.
std::optional<std::string_view> GetStringInBetween(std::string_view text, std::string_view start,
                                                   std::string_view end);

// Merges the model's answer into the stored markup; nothing when the answer's element structure
// differs from the stored one or either side is not well-formed. The result is well-formed, with
// the stored elements and attribute names (an img's alt attributes are the answer's); an img
// with nothing in it closes itself.
std::optional<std::string> RebuildFromResponse(std::string_view stored, std::string_view reply);

// One field of a reply: the text between <tag> and </tag>, well-formed, merged into `stored`.
std::optional<std::string> resolveResponse(std::string_view stored, std::string_view reply,
                                           std::string_view tag);

}  // namespace kelto::product
