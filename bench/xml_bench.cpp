// Markup tokenizer throughput against libxml2's reader, and the cost of the translation markup
// path. Each mode prints one line; scripts/bench-xml runs them pinned to one core.
//   xml_bench generate <bytes> <file>   the description as a document (root, declared entities)
//   xml_bench ours <file> <repetitions>      MB/s, median
//   xml_bench libxml2 <file> <repetitions>   MB/s, median
//   xml_bench markup <bytes> <repetitions>   one field of that size through the whole path
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/xmlreader.h>

#include "description.h"
#include "service/product/markup.h"
#include "util/xml.h"

namespace {

std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> allocatedBytes{0};

}  // namespace

// Counting every allocation of the process: what the markup path costs in allocations.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "xml_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(std::string("cannot read ") + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Median seconds of one run, after two runs to warm caches.
double MedianSeconds(int repetitions, const std::function<void()>& run) {
  run();
  run();
  std::vector<double> seconds;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    run();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::ranges::sort(seconds);
  return seconds[seconds.size() / 2];
}

volatile std::size_t sink;  // keeps what a run produced observable

void Ours(const std::string& document) {
  kelto::xml::Tokenizer tokenizer(document);
  std::size_t seen = 0;
  for (const auto* token = &tokenizer.Next(); token->kind != kelto::xml::TokenKind::kEnd;
       token = &tokenizer.Next()) {
    if (token->kind == kelto::xml::TokenKind::kError) Fail(std::string(token->text));
    seen += token->text.size() + token->attributes.size();
  }
  sink = seen;
}

// Entities substituted, as ours resolves them; values read for text as ours delivers them.
void Libxml2(const std::string& document) {
  xmlTextReaderPtr reader = xmlReaderForMemory(document.data(), static_cast<int>(document.size()),
                                               "bench.xml", nullptr, XML_PARSE_NOENT);
  std::size_t seen = 0;
  int status = 0;
  while ((status = xmlTextReaderRead(reader)) == 1) {
    if (const xmlChar* value = xmlTextReaderConstValue(reader)) seen += value[0];
    seen += xmlTextReaderHasAttributes(reader);
  }
  xmlFreeTextReader(reader);
  if (status != 0) Fail("libxml2 refused the document");
  sink = seen;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Prompt(const Fields& fields) {
  std::string prompt = "Translate to pl without changing the html structure.\n";
  for (const auto& [tag, text] : fields) prompt += "\n<" + tag + ">" + text + "</" + tag + ">\n";
  return prompt;
}

// The answer of a model that repeats what it was sent: the cleaned prompt is markup already.
std::string EchoReply(const Fields& fields) {
  return kelto::product::cleanForPrompt(Prompt(fields)).text;
}

// The markup work of one translation: the prompt cleaned, then every field taken out of the
// reply and merged back into its stored text.
void MarkupPath(const Fields& fields, const std::string& reply) {
  const auto cleaned = kelto::product::cleanForPrompt(Prompt(fields));
  if (!cleaned.complete) Fail("the description is not well-formed");
  std::size_t merged = cleaned.text.size();
  for (const auto& [tag, text] : fields) {
    const auto field = kelto::product::resolveResponse(text, reply, tag);
    if (!field) Fail("field " + tag + " did not merge");
    merged += field->size();
  }
  sink = merged;
}

void PrintRate(const char* name, std::size_t bytes, double seconds) {
  std::printf("%s %.1f\n", name, static_cast<double>(bytes) / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc != 4)
    Fail("usage: xml_bench generate|ours|libxml2|markup <bytes|file> <file|repetitions>");
  if (mode == "generate") {
    std::ofstream(argv[3], std::ios::binary)
        << kelto::bench::AsDocument(kelto::bench::ProductDescription(std::stoul(argv[2])));
    return 0;
  }
  const int repetitions = std::stoi(argv[3]);
  if (mode == "ours" || mode == "libxml2") {
    const std::string document = ReadFile(argv[2]);
    const auto run = mode == "ours" ? Ours : Libxml2;
    PrintRate(argv[1], document.size(), MedianSeconds(repetitions, [&] { run(document); }));
    return 0;
  }
  if (mode != "markup") Fail("unknown mode");
  const Fields fields = {
      {"translation_of_product_description", kelto::bench::ProductDescription(std::stoul(argv[2]))},
      {"translation_of_product_short_description", kelto::bench::ProductDescription(800)},
      {"translation_of_product_meta_description", "Ekspres do kawy z m\xC5\x82ynkiem"},
      {"translation_of_product_meta_title", "Ekspres ci\xC5\x9Bnieniowy"},
      {"translation_of_product_name", "Ekspres Kelto 3000"},
      {"translation_of_product_available_now", "Dost\xC4\x99pny"},
      {"translation_of_product_available_later", "Na zam\xC3\xB3wienie"},
      {"translation_of_product_usage",
       "<p>Odkamienia\xC4\x87 co miesi\xC4\x85"
       "c.</p>"}};
  const std::string reply = EchoReply(fields);
  const double seconds = MedianSeconds(repetitions, [&] { MarkupPath(fields, reply); });
  const std::size_t count_before = allocations.load(), bytes_before = allocatedBytes.load();
  MarkupPath(fields, reply);
  std::printf("markup %.3f ms %zu allocations %zu bytes\n", seconds * 1e3,
              allocations.load() - count_before, allocatedBytes.load() - bytes_before);
  return 0;
}
