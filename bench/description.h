#pragma once

#include <cstddef>
#include <string>

namespace kelto::bench {

// A product description as shops write them: headings, paragraphs with inline markup and
// entities, lists, tables, images with their attributes, the odd comment. The same size gives
// the same text on every run. The body is a fragment; AsDocument wraps it for parsers that need
// one root and declared entities.
std::string ProductDescription(std::size_t bytes);
std::string AsDocument(const std::string& body);

}  // namespace kelto::bench
