// The translation cache with 100,000 rows shaped like the real ones: three languages, scopes
// "Backend" and "Frontend", 36 components, keys like "save_order_title_17", texts of 20 to 120
// bytes. A load, the text of the whole cache written afresh and as kept by the load, one
// component's kept text, and the bytes the cache keeps (counter cache_MB).
#include <malloc.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "i18n/translations_store.h"

namespace kelto::i18n {
namespace {

constexpr size_t kRows = 100'000;

std::vector<TranslationRow> Rows() {
  static constexpr const char* kWords[] = {
      "account", "address", "billing",  "cart",    "checkout",   "confirm",  "continue", "delivery",
      "email",   "error",   "invoice",  "login",   "order",      "password", "payment",  "price",
      "product", "profile", "register", "save",    "search",     "shipping", "status",   "summary",
      "total",   "update",  "user",     "welcome", "zamówienie", "płatność", "straße"};
  static constexpr const char* kKinds[] = {"title", "label", "hint", "text", "error"};
  std::mt19937 random(7);
  const auto pick = [&random](const auto& words) {
    return std::string(words[random() % std::size(words)]);
  };
  std::vector<TranslationRow> rows;
  rows.reserve(kRows);
  for (uint64_t k = 0; rows.size() < kRows; ++k) {
    const std::string scope = k % 2 == 0 ? "Backend" : "Frontend";
    const std::string component = "component_" + std::to_string(k / 2 % 36);
    const std::string key =
        pick(kWords) + "_" + pick(kWords) + "_" + pick(kKinds) + "_" + std::to_string(k);
    for (uint64_t lang_id = 1; lang_id <= 3 && rows.size() < kRows; ++lang_id) {
      std::string text;
      const size_t size = 20 + random() % 101;
      while (text.size() < size) text += pick(kWords) + " ";
      text.back() = '.';
      rows.push_back({lang_id, scope, component, key, text});
    }
  }
  return rows;
}

size_t MallocedBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_Load(benchmark::State& state) {
  const std::vector<TranslationRow> rows = Rows();
  TranslationsStore store;
  const size_t before = MallocedBytes();
  for (auto _ : state) store.LoadTranslations(rows);
  state.counters["cache_MB"] = static_cast<double>(MallocedBytes() - before) / 1e6;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// A fixture would load once per benchmark too; these load once for all of them.
const TranslationsStore& Loaded() {
  static const TranslationsStore* const store = [] {
    auto* loaded = new TranslationsStore();
    loaded->LoadTranslations(Rows());
    return loaded;
  }();
  return *store;
}

void BM_WholeCacheWrittenAfresh(benchmark::State& state) {
  const TranslationsStore& store = Loaded();
  for (auto _ : state) {
    std::string out;
    AppendJson(out, store.GetTranslations(0, "", {}).value());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WholeCacheWrittenAfresh)->Unit(benchmark::kMillisecond);

void BM_WholeCacheKept(benchmark::State& state) {
  const TranslationsStore& store = Loaded();
  for (auto _ : state) {
    std::string out;
    const Result<TranslationsJson> kept = store.GetTranslationsJson(0, "", "");
    out.reserve(kept->Size());
    kept->AppendTo(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WholeCacheKept)->Unit(benchmark::kMillisecond);

void BM_ComponentKept(benchmark::State& state) {
  const TranslationsStore& store = Loaded();
  for (auto _ : state) {
    std::string out;
    const Result<TranslationsJson> kept = store.GetTranslationsJson(2, "Frontend", "component_7");
    out.reserve(kept->Size());
    kept->AppendTo(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ComponentKept)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelto::i18n

BENCHMARK_MAIN();
