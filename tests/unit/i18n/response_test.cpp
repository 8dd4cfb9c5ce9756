#include "response/response.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/translate.h"
#include "i18n/translations_store.h"
#include "response/errors.h"
#include "unit/i18n/request_fixture.h"

namespace kelto::response {
namespace {

template <typename T>
std::string JsonOf(const Response<T>& response) {
  return ToJson(response);
}

TEST(ResponseEnvelope, WritesOnlyWhatIsPresent) {
  using Items = std::vector<int>;
  const struct {
    // Absence is decided per field: an empty message is left out, while items and count are left
    // out only when they are nullopt. An empty list and a count of 0 are therefore still written.
    Response<Items> response;
    const char* json;
  } cases[] = {
      {{"ok", Items{}, std::nullopt}, R"({"message":"ok","items":[]})"},
      {{"ok", std::nullopt, std::nullopt}, R"({"message":"ok"})"},
      {{"", std::nullopt, std::nullopt}, "{}"},
      {{"", std::nullopt, 0}, R"({"count":0})"},
      {{"", Items{}, 0}, R"({"items":[],"count":0})"},
      {{"ok", Items{1, 2}, 2}, R"({"message":"ok","items":[1,2],"count":2})"},
      {{"<b>&", std::nullopt, std::nullopt}, R"({"message":"\u003cb\u003e\u0026"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonOf(c.response), c.json);
  }
}

TEST(ResponseEnvelope, ItemsUseTheJsonFormOfTheirType) {
  i18n::TranslationsStore store;
  store.LoadTranslations(std::vector<i18n::TranslationRow>{{2, "Backend", "be", "k", "v"}});
  const Result<i18n::TranslationResponse> tree = store.GetTranslations(0, "", {});
  ASSERT_TRUE(tree.has_value());

  EXPECT_EQ(JsonOf(Response<i18n::TranslationResponse>{"", *tree, std::nullopt}),
            R"({"items":{"2":{"Backend":{"be":{"k":"v"}}}}})");
  using Texts = std::map<std::string, std::string>;
  EXPECT_EQ(JsonOf(Response<Texts>{"", Texts{{"b", "2"}, {"a", "1"}}, std::nullopt}),
            R"({"items":{"a":"1","b":"2"}})");
}

TEST(ResponseEnvelope, KeptTranslationsAreWrittenAsTheirTree) {
  i18n::TranslationsStore store;
  store.LoadTranslations(std::vector<i18n::TranslationRow>{{2, "Backend", "be", "k", "<v>"},
                                                           {2, "Frontend", "menu", "k", "w"}});
  const Result<i18n::TranslationsJson> kept = store.GetTranslationsJson(2, "Backend", "");
  const Result<i18n::TranslationResponse> tree = store.GetTranslations(2, "Backend", {});
  ASSERT_TRUE(kept && tree);

  const std::string json = JsonOf(Response<i18n::TranslationsJson>{"ok", *kept, std::nullopt});
  EXPECT_EQ(json, JsonOf(Response<i18n::TranslationResponse>{"ok", *tree, std::nullopt}));
  EXPECT_EQ(json, R"({"message":"ok","items":{"2":{"Backend":{"be":{"k":"\u003cv\u003e"}}}}})");
}

TEST(ResponseEnvelope, MakeSetsTheStatusAndWritesNoBody) {
  test::RequestFixture request;
  // GetNil hands the empty list and the 0 over as present values, so they reach the JSON as [] and
  // 0.
  const Response<std::vector<int>> response =
      Make(request.ctx, 201, GetNil(std::vector<int>{}), GetNil<int64_t>(0), "message_ok");

  EXPECT_EQ(request.ctx.Res().status, 201);
  EXPECT_TRUE(request.ctx.Res().body.empty());
  EXPECT_EQ(JsonOf(response), R"({"message":"message_ok","items":[],"count":0})");

  // The item type is spelled out because nullopt gives the compiler nothing to deduce it from.
  const Response<std::vector<int>> message_only =
      Make<std::vector<int>>(request.ctx, 404, std::nullopt, std::nullopt, "message_nok");
  EXPECT_EQ(request.ctx.Res().status, 404);
  EXPECT_EQ(JsonOf(message_only), R"({"message":"message_nok"})");
}

// Fills the process-wide texts, which the answers read; empties them after each test.
class WithProcessTexts : public ::testing::Test {
 protected:
  // The store outlives the test, so texts left in it would leak into later tests of the same
  // process.
  void TearDown() override { i18n::TransStore.LoadTranslations({}); }
};
using ResponseEnvelopeSent = WithProcessTexts;
using ResponseErrorCode = WithProcessTexts;

TEST_F(ResponseEnvelopeSent, CarriesTheStatusAndTheMessageInTheLanguageOfTheRequest) {
  i18n::TransStore.LoadTranslations(std::vector<i18n::TranslationRow>{
      {1, "Backend", "be", "message_ok", "Dobrze"},
      {1, "Backend", "be", "blank", ""},
  });
  test::RequestFixture request;
  request.ctx.SetLocal(i18n::kLangID, 1);

  ASSERT_TRUE(
      SendEnvelope(request.ctx, 201, kMessageOk, GetNil(std::vector<int>{7}), GetNil<int64_t>(1)));
  EXPECT_EQ(request.ctx.Res().status, 201);
  EXPECT_EQ(request.ctx.Res().headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.ctx.Res().body, R"({"message":"Dobrze","items":[7],"count":1})");

  ASSERT_TRUE(SendEnvelope(request.ctx, 400, kMessageNok));
  EXPECT_EQ(request.ctx.Res().status, 400);
  EXPECT_EQ(request.ctx.Res().body, R"({"message":"message_nok"})");

  // An empty text leaves the message out, where a plain message body would carry "".
  ASSERT_TRUE(SendEnvelope(request.ctx, 200, "blank"));
  EXPECT_EQ(request.ctx.Res().body, "{}");
}

TEST_F(ResponseErrorCode, TranslatesTheKeyInTheLanguageOfTheRequest) {
  i18n::TransStore.LoadTranslations(std::vector<i18n::TranslationRow>{
      {1, "Backend", "error", "err_email_exists", "Ten e-mail jest zajęty"},
      {1, "Backend", "error", "err_internal_server_error", "Błąd serwera"},
  });
  const Error wrapped = Error::Wrap("register", ErrEmailExists);

  const test::RequestFixture without_language;
  EXPECT_EQ(GetErrorCode(without_language.ctx, wrapped), "error.err_email_exists");

  test::RequestFixture request;
  request.ctx.SetLocal(i18n::kLangID, 1);
  EXPECT_EQ(GetErrorCode(request.ctx, wrapped), "Ten e-mail jest zajęty");
  EXPECT_EQ(GetErrorCode(request.ctx, Error("database error: gone")), "Błąd serwera");
  // A sentinel without a stored text shows its key.
  EXPECT_EQ(GetErrorCode(request.ctx, ErrInvalidXHTML), "error.err_invalid_html");
}

}  // namespace
}  // namespace kelto::response
