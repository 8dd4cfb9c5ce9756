#include "i18n/translate.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/i18n/request_fixture.h"

namespace kelto::i18n {
namespace {

const std::vector<TranslationRow> kRows = {
    {1, "Backend", "error", "err_invalid_body", "Invalid body"},
    {1, "Backend", "be", "message_ok", "OK"},
    {1, "Backend", "be", "null_text", std::nullopt},
    {1, "Backend", "be", "percent", "100%% of %s"},
    // Never reached: an empty key fails before the lookup.
    {1, "Backend", "be", "", "stored under the empty key"},
    {1, "Backend", "p", "q.r", "nested"},
    {1, "Frontend", "menu", "home", "Home"},
    {2, "Backend", "be", "message_ok", "Dobrze"},
};

class I18nTranslate : public ::testing::Test {
 protected:
  void SetUp() override { store_.LoadTranslations(kRows); }

  TranslationsStore store_;
};

TEST_F(I18nTranslate, SplitsTheKeyAtTheFirstDot) {
  const struct {
    const char* key;
    const char* text;
  } cases[] = {
      {"error.err_invalid_body", "Invalid body"},
      {"message_ok", "OK"},
      {"be.message_ok", "OK"},
      {"p.q.r", "nested"},
      {"null_text", ""},
      // Failures give the whole key back.
      {".x", ".x"},
      {"error.", "error."},
      {"", ""},
      {"error.err_invalid_body.extra", "error.err_invalid_body.extra"},
      {"missing.key", "missing.key"},
      {"Error.err_invalid_body", "Error.err_invalid_body"},
      // Only scope "Backend" is searched.
      {"menu.home", "menu.home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A key without a dot belongs to component "be", so "message_ok" and "be.message_ok" find the
    // same row. "p.q.r" splits into "p" and "q.r"; a split at the last dot would look for
    // component "p.q" and fail.
    EXPECT_EQ(T___(store_, 1, c.key), c.text);
  }
}

TEST_F(I18nTranslate, FormatsFoundTextsButNeverTheKey) {
  EXPECT_EQ(T___(store_, 1, "percent", "x"), "100% of x");
  // Formatting also runs without arguments: "%%" shrinks to "%", and the directive with nothing to
  // fill it stays.
  EXPECT_EQ(T___(store_, 1, "percent"), "100% of %s");
  EXPECT_EQ(T___(store_, 1, "missing_%s_%%", "x"), "missing_%s_%%");
}

TEST_F(I18nTranslate, TakesTheLanguageFromTheRequestLocal) {
  const auto with = [](const auto& key, auto lang_id) {
    auto request = std::make_unique<test::RequestFixture>();
    request->ctx.SetLocal(key, lang_id);
    return request;
  };
  // Locals of other types under the same name.
  constexpr http::Local<int> kIntLangID{"langID"};
  constexpr http::Local<uint32_t> kNarrowLangID{"langID"};
  constexpr http::Local<std::string> kTextLangID{"langID"};
  const test::RequestFixture without;
  EXPECT_EQ(T_(store_, without.ctx, "message_ok"), "message_ok");
  EXPECT_EQ(T_(store_, with(kLangID, uint64_t{1})->ctx, "message_ok"), "OK");
  EXPECT_EQ(T_(store_, with(kLangID, uint64_t{2})->ctx, "message_ok"), "Dobrze");
  EXPECT_EQ(T_(store_, with(kLangID, uint64_t{1})->ctx, "percent", 5), "100% of 5");
  // Language 0, an unknown language and a local of any other type give the key.
  EXPECT_EQ(T_(store_, with(kLangID, uint64_t{0})->ctx, "message_ok"), "message_ok");
  EXPECT_EQ(T_(store_, with(kLangID, uint64_t{3})->ctx, "message_ok"), "message_ok");
  EXPECT_EQ(T_(store_, with(kIntLangID, 1)->ctx, "message_ok"), "message_ok");
  EXPECT_EQ(T_(store_, with(kNarrowLangID, uint32_t{1})->ctx, "message_ok"), "message_ok");
  EXPECT_EQ(T_(store_, with(kTextLangID, std::string("1"))->ctx, "message_ok"), "message_ok");
}

TEST(I18nTranslateBeforeLoad, EveryKeyComesBack) {
  const TranslationsStore empty;
  test::RequestFixture request;
  request.ctx.SetLocal(kLangID, 1);
  for (const char* key : {"message_ok", "error.err_invalid_body", "percent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(T___(empty, 1, key), key);
    EXPECT_EQ(T_(empty, request.ctx, key), key);
  }
}

// The overloads without a store read the process-wide one.
class I18nProcessStore : public ::testing::Test {
 protected:
  void TearDown() override { TransStore.LoadTranslations({}); }
};

TEST_F(I18nProcessStore, LookupsUseTransStore) {
  test::RequestFixture request;
  request.ctx.SetLocal(kLangID, 2);
  EXPECT_EQ(T___(2, "message_ok"), "message_ok");
  EXPECT_EQ(T_(request.ctx, "message_ok"), "message_ok");

  TransStore.LoadTranslations(kRows);
  EXPECT_EQ(T___(2, "message_ok"), "Dobrze");
  EXPECT_EQ(T___(1, "percent", "y"), "100% of y");
  EXPECT_EQ(T_(request.ctx, "message_ok"), "Dobrze");
}

}  // namespace
}  // namespace kelto::i18n
