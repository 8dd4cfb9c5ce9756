/*
 * Builds HTML by appending to a single string, with sizes, words and optional parts drawn from one
 * pseudo-random sequence. ProductDescription owns that sequence and passes it by reference to the
 * block helpers, so each draw depends on the ones before it. Adding, removing or reordering a draw
 * therefore changes the text from that point on, and with it the input the benchmarks run on.
 * Helpers close the tags they open, which lets AsDocument wrap a body in one root element.
 */
#include "description.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace kelto::bench {
namespace {

// A fixed linear congruential sequence: the same description everywhere, no <random> state.
class Sequence {
 public:
  // Takes one step of the sequence and returns a value from 0 to n - 1; n must not be zero, as it
  // is the divisor.
  std::size_t Below(std::size_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a sequence repeat quickly, the lowest one just alternating, so the
    // upper 31 bits are used.
    return static_cast<std::size_t>(state_ >> 33) % n;
  }
  template <std::size_t N>
  std::string_view Pick(const std::array<std::string_view, N>& items) {
    return items[Below(N)];
  }

 private:
  std::uint64_t state_ = 20240611;
};

// UTF-8 bytes are written as escapes. A hex escape takes in every hex digit that follows, so the
// literal is split where the next letter is one, as before "arna". The size must match the
// entries: a missing one would become an empty word.
constexpr std::array<std::string_view, 24> kWords = {"ekspres",
                                                     "do",
                                                     "kawy",
                                                     "ci\xC5\x9Bnieniowy",
                                                     "z",
                                                     "m\xC5\x82ynkiem",
                                                     "stalowym",
                                                     "espresso",
                                                     "crema",
                                                     "temperatura",
                                                     "idealna",
                                                     "dla",
                                                     "ziaren",
                                                     "Arabica",
                                                     "Robusta",
                                                     "\xC5\xBC"
                                                     "arna",
                                                     "p\xC5\x82ytka",
                                                     "grzewcza",
                                                     "Kaffee",
                                                     "M\xC3\xBChle",
                                                     "mit",
                                                     "Edelstahl",
                                                     "quality",
                                                     "design"};
// Names used here must also be declared in AsDocument, except amp, which XML predefines.
constexpr std::array<std::string_view, 8> kEntities = {"&nbsp;",  "&amp;",   "&euro;",  "&copy;",
                                                       "&ndash;", "&bdquo;", "&rdquo;", "&deg;"};
constexpr std::array<std::string_view, 4> kInline = {"strong", "em", "span", "b"};

void Words(Sequence& seq, std::string& out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // About one gap in twelve is an entity in place of the space, giving for example
    // "do&nbsp;kawy".
    if (i > 0) out += seq.Below(12) == 0 ? std::string(seq.Pick(kEntities)) : " ";
    out += seq.Pick(kWords);
  }
}

void Paragraph(Sequence& seq, std::string& out) {
  out += "<p class=\"product-text\">";
  // The count is drawn once, before the first sentence: 2 + 0..3 gives two to five.
  for (std::size_t sentence = 0, n = 2 + seq.Below(4); sentence < n; ++sentence) {
    Words(seq, out, 6 + seq.Below(10));
    if (seq.Below(3) == 0) {
      // Kept in a variable because the closing tag needs the same name; a second Pick would draw
      // another.
      const std::string_view tag = seq.Pick(kInline);
      out += " <" + std::string(tag) + ">";
      Words(seq, out, 2 + seq.Below(3));
      out += "</" + std::string(tag) + ">";
    }
    if (seq.Below(6) == 0)
      out +=
          " <a href=\"https://shop.example/kategoria/ekspresy?ref=opis&amp;id=42\" "
          "title=\"Zobacz\">wi\xC4\x99"
          "cej</a>";
    out += ". ";
  }
  if (seq.Below(5) == 0) out += "<br/>";
  out += "</p>\n";
}

void List(Sequence& seq, std::string& out) {
  out += "<ul class=\"features\">\n";
  for (std::size_t i = 0, n = 3 + seq.Below(5); i < n; ++i) {
    out += "  <li>";
    Words(seq, out, 3 + seq.Below(6));
    out += "</li>\n";
  }
  out += "</ul>\n";
}

void Table(Sequence& seq, std::string& out) {
  out +=
      "<table class=\"specs\" "
      "style=\"width:100%;border-collapse:collapse\">\n<tr><th>Parametr</"
      "th><th>Warto\xC5\x9B\xC4\x87</th></tr>\n";
  for (std::size_t i = 0, n = 4 + seq.Below(6); i < n; ++i) {
    out += "<tr><td style=\"padding:4px\">";
    Words(seq, out, 1 + seq.Below(3));
    out +=
        "</td><td style=\"padding:4px\">" + std::to_string(seq.Below(2000)) + "&nbsp;W</td></tr>\n";
  }
  out += "</table>\n";
}

void Image(Sequence& seq, std::string& out) {
  out += "<p><img src=\"https://cdn.shop.example/img/p/" + std::to_string(seq.Below(100000)) +
         "-large_default.jpg\" alt=\"";
  // The words and entities hold no quote or angle bracket, so they can stand inside the attribute
  // as they are.
  Words(seq, out, 3);
  out += "\" width=\"800\" height=\"600\" class=\"img-responsive\" loading=\"lazy\"/></p>\n";
}

}  // namespace

std::string ProductDescription(std::size_t bytes) {
  Sequence seq;
  std::string out;
  // The extra room is for the last section running past the target; a longer one merely makes the
  // string grow.
  out.reserve(bytes + 4096);
  // Size is checked only between whole sections, so the text is never cut inside a tag and may
  // exceed the target. Zero bytes gives an empty string.
  while (out.size() < bytes) {
    out += "<h2>";
    Words(seq, out, 3 + seq.Below(3));
    out += "</h2>\n";
    for (std::size_t i = 0, n = 2 + seq.Below(4); i < n; ++i) Paragraph(seq, out);
    switch (seq.Below(4)) {
      case 0: List(seq, out); break;
      case 1: Table(seq, out); break;
      case 2: Image(seq, out); break;
      default: out += "<!-- sekcja: opis producenta -->\n";
    }
  }
  return out;
}

std::string AsDocument(const std::string& body) {
  // The name after DOCTYPE matches the root element written below.
  std::string out = "<!DOCTYPE div [";
  const std::array<std::pair<std::string_view, int>, 7> declared = {{{"nbsp", 160},
                                                                     {"euro", 8364},
                                                                     {"copy", 169},
                                                                     {"ndash", 8211},
                                                                     {"bdquo", 8222},
                                                                     {"rdquo", 8221},
                                                                     {"deg", 176}}};
  for (const auto& [name, code] : declared) {
    // For nbsp this writes <!ENTITY nbsp "&#160;">.
    out += "<!ENTITY " + std::string(name) + " \"&#" + std::to_string(code) + ";\">";
  }
  out += "]>\n<div class=\"product-description\">\n" + body + "</div>\n";
  return out;
}

}  // namespace kelto::bench
