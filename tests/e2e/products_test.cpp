// Product descriptions through the real binary: its own database, a signed-in customer, and the
// fake language model.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/fake_model.h"
#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/server_process.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::seconds;

constexpr std::string_view kSecret = "products-secret";
constexpr std::string_view kPath = "/api/v1/restricted/product-description/";
constexpr std::string_view kBadAttribute = "A request parameter is missing or invalid.";
constexpr std::string_view kInternal = "Something went wrong on our side. Please try again later.";
constexpr std::string_view kModelFailed =
    "The translation service is unavailable at the moment. Please try again later.";
constexpr std::string_view kBadOutput =
    "The translation service returned an unusable answer. Please try again.";
constexpr std::string_view kOpenEditingWarning =
    "WARN PRODUCT_EDITOR_ROLES is empty: every signed-in customer may edit the shop's product "
    "descriptions\n";

class ProductApiTest : public ServerOverDatabaseTest {
 protected:
  void SetUp() override {
    ServerOverDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(model_.port(), 0);
    token_ = AddCustomer("ada@x.test", "user", kSecret);
  }

  void StartServer(const std::string& model_base,
                   std::vector<std::pair<std::string, std::string>> settings = {}) {
    settings.insert(settings.end(), {{"AUTH_JWT_SECRET", std::string(kSecret)},
                                     {"OPENAI_API_KEY", "test-key"},
                                     {"OPENAI_BASE_URL", model_base}});
    ServerOverDatabaseTest::StartServer(std::move(settings));
  }

  // Rows of product texts, to show that a refused request wrote nothing.
  int64_t StoredRows() const {
    const auto rows = db_->QueryRow("SELECT COUNT(*) FROM ps_product_lang");
    EXPECT_TRUE(rows);
    return rows ? rows->Int(0) : -1;
  }

  // Ends with its own line break because it is inserted as a complete header line among others.
  std::string Cookie() const { return "Cookie: access_token=" + token_ + "\r\n"; }

  // The query is sent as it stands, so callers encode it themselves: a plus sign has to be written
  // %2B, since a bare one would be read as a space.
  HttpAnswer Ask(std::string_view operation, std::string_view query) const {
    return Get(port_, std::string(kPath) + std::string(operation) + "?" + std::string(query),
               Cookie());
  }

  // The body goes out unchecked under the given type, which lets tests send wrong JSON or a form.
  // Content-Length counts bytes, as HTTP requires.
  HttpAnswer Save(std::string_view query, std::string_view body,
                  std::string_view type = "application/json") const {
    const std::string request =
        "POST " + std::string(kPath) + "save-product-description?" + std::string(query) +
        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + Cookie() +
        "Content-Type: " + std::string(type) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return Exchange(port_, request);
  }

  Json Row(std::string_view query) const {
    const HttpAnswer answer = Ask("get-product-description", query);
    // ASSERT_EQ cannot be used in a function that returns a value, so a bad status is recorded and
    // the body is parsed all the same.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return JsonBody(answer);
  }

  FakeModel model_{{.mode = "echo", .delay = seconds(3)}};
  std::string token_;
};

TEST_F(ProductApiTest, SavingWritesOnlyWhatPassesAndReadingShowsEveryMemberInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url()));
  const std::string key = "productID=7&productShopID=1&productLangID=1";
  // An empty save creates the row with empty texts.
  EXPECT_EQ(JsonBody(Save(key, "{}")),
            (Json{{"message", "The product description has been saved."}}));
  // ordered_json keeps members in the order written here, so comparing the dumps checks names,
  // values and order at once.
  Json expected = {{"product_id", 7},
                   {"shop_id", 1},
                   {"lang_id", 1},
                   {"description", ""},
                   {"description_short", ""},
                   {"link_rewrite", ""},
                   {"meta_description", ""},
                   {"meta_keywords", ""},
                   {"meta_title", ""},
                   {"name", ""},
                   {"available_now", ""},
                   {"available_later", ""},
                   {"delivery_in_stock", ""},
                   {"delivery_out_stock", ""},
                   {"usage", ""}};
  EXPECT_EQ(Row(key).dump(), expected.dump());

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The first and third bodies pair an acceptable name with a refused member. One bad member must
  // reject the whole save, and the row is read again after the loop to prove that the name was not
  // written.
  const Case refused[] = {
      {R"({"name": "x", "link_rewrite": "y"})", 400, "This field cannot be updated."},
      {R"({"meta_keywords": "y"})", 400, "This field cannot be updated."},
      {R"({"name": "x", "description": "<p>a<br>b</p>"})", 400, "The text is not valid XHTML."},
      {R"({"usage": "a & b"})", 400, "The text is not valid XHTML."},
      {R"({"name": 5})", 400, "The request data is invalid or incomplete."},
      {R"(["name"])", 400, "The request data is invalid or incomplete."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    const HttpAnswer answer = Save(key, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(JsonBody(answer), (Json{{"error", c.error}}));
  }
  EXPECT_EQ(Row(key).dump(), expected.dump()) << "a refused save wrote something";

  // The name is not held to XHTML when saved: a bare ampersand and "<" are stored as they are,
  // while the same ampersand in usage was refused above. In the description &nbsp; passes and
  // comes back unchanged, although XML itself does not define it.
  ASSERT_EQ(Save(key, R"({"description": "<p>a<br/>b &amp; c&nbsp;d</p><p>e</p>",
                          "name": "Tom & <Jerry", "usage": ""})")
                .status,
            200);
  expected["description"] = "<p>a<br/>b &amp; c&nbsp;d</p><p>e</p>";
  expected["name"] = "Tom & <Jerry";
  EXPECT_EQ(Row(key).dump(), expected.dump());
  // A form binds the same way.
  ASSERT_EQ(Save(key, "meta_title=Oak+table", "application/x-www-form-urlencoded").status, 200);
  EXPECT_EQ(Row(key)["meta_title"], "Oak table");
}

TEST_F(ProductApiTest, IdsAreSignedDecimalsReadInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url()));
  Sql("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name) VALUES (7, 1, 1, 'Oak')");
  // %2B decodes to a plus sign, so the id read is "+7", which counts as 7.
  EXPECT_EQ(Row("productID=%2B7&productShopID=1&productLangID=1")["name"], "Oak");
  struct Case {
    std::string query;
    int status;
    std::string_view error;
  };
  // "%2B-7" decodes to "+-7", which has two signs, and twenty nines do not fit in 64 bits, where
  // the largest signed value has 19 digits. A minus sign alone is valid, so -1 gets as far as the
  // lookup.
  const Case cases[] = {
      {"productID=abc&productShopID=1&productLangID=1", 400, kBadAttribute},
      {"productID=&productShopID=1&productLangID=1", 400, kBadAttribute},
      {"productShopID=1&productLangID=1", 400, kBadAttribute},
      {"productID=7&productShopID=x", 400, kBadAttribute},
      {"productID=%2B-7&productShopID=1&productLangID=1", 400, kBadAttribute},
      {"productID=%207&productShopID=1&productLangID=1", 400, kBadAttribute},
      {"productID=99999999999999999999&productShopID=1&productLangID=1", 400, kBadAttribute},
      // Parsed, but no row has these ids.
      {"productID=-1&productShopID=1&productLangID=1", 500, kInternal},
      {"productID=8&productShopID=1&productLangID=1", 500, kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpAnswer answer = Ask("get-product-description", c.query);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(JsonBody(answer), (Json{{"error", c.error}}));
  }
  // No cookie, and two ids missing: 401 instead of 400 shows that the token is checked before the
  // parameters.
  EXPECT_EQ(Get(port_, std::string(kPath) + "get-product-description?productID=7").status, 401);
}

TEST_F(ProductApiTest, TranslationKeepsTheStoredMarkupAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url()));
  Sql("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, name, "
      "link_rewrite, meta_keywords, `usage`) VALUES (7, 1, 1, ?, 'Oak &amp; ash', 'oak', 'wood', "
      "'')",
      {std::string(
          R"(<p class="lead">Solid &amp; oak<!-- keep --></p><img src="a.png" alt="Oak"/><br/>)")});
  const HttpAnswer answer =
      Ask("translate-product-description",
          "productID=7&productShopID=1&productFromLangID=1&productToLangID=2");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json row = JsonBody(answer);
  EXPECT_EQ(row["product_id"], 7);
  EXPECT_EQ(row["lang_id"], 2);
  EXPECT_EQ(row["link_rewrite"], "oak");
  EXPECT_EQ(row["meta_keywords"], "wood");
  EXPECT_EQ(
      row["description"],
      R"(<p class="lead">[pl] Solid &amp; oak<!-- keep --></p><img src="a.png" alt="[pl] Oak"/><br></br>)");
  EXPECT_EQ(row["name"], "[pl] Oak &amp; ash");
  EXPECT_EQ(row["usage"], "");

  // One model call, with exactly the model and the cleaned prompt.
  const std::vector<FakeModel::Request> requests = model_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer test-key");
  const Json sent = Json::parse(requests[0].body);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent["model"], "gpt-4.1-mini");
  const std::string input = sent["input"];
  EXPECT_TRUE(
      input.starts_with("Translate to pl without changing the html structure.\n\n"
                        "<translation_of_product_description><p>Solid &amp; oak</p>"
                        "<img alt=\"Oak\"></img><br></br></translation_of_product_description>\n"))
      << input;
  EXPECT_TRUE(input.ends_with("\n<translation_of_product_usage></translation_of_product_usage>\n"))
      << input;

  // The stored row is untouched and no row was added.
  const auto stored = db_->QueryRow("SELECT COUNT(*), MIN(description) FROM ps_product_lang");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Int(0), 1);
  EXPECT_EQ(stored->Text(1),
            R"(<p class="lead">Solid &amp; oak<!-- keep --></p><img src="a.png" alt="Oak"/><br/>)");
}

TEST_F(ProductApiTest, EveryFailureOfTheModelIsAnsweredAndNothingPartialReturned) {
  Sql("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, name) "
      "VALUES (7, 1, 1, '<p>Oak <b>table</b></p>', 'Oak')");
  struct Case {
    std::string mode;
    std::string_view error;
  };
  const Case cases[] = {
      {"incomplete", kModelFailed},   {"error", kModelFailed},   {"garbage", kModelFailed},
      {"truncated", kModelFailed},    {"hang-up", kModelFailed}, {"drop-element", kBadOutput},
      {"bare-ampersand", kBadOutput}, {"refusal", kBadOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is part of the address given at the start, so each case needs a new server, and
    // StopServer ends the old one first.
    ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url(c.mode)));
    // Source and target are both language 1, and the model is asked even so.
    const HttpAnswer answer =
        Ask("translate-product-description",
            "productID=7&productShopID=1&productFromLangID=1&productToLangID=1");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(JsonBody(answer), (Json{{"error", c.error}}));
    StopServer();
  }
}

// A customer may have two translations under way at once, and so many an hour; what is refused
// past either never reaches the model, and a refusal for being one too many spends no budget.
TEST_F(ProductApiTest, ACustomersTranslationsAreLimitedAtOnceAndPerHour) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer(model_.base_url("slow"), {{"RATE_LIMIT_ENABLED", "true"},
                                            {"RATE_LIMIT_TRANSLATE_CONCURRENT", "2"},
                                            {"RATE_LIMIT_TRANSLATE_CUSTOMER", "3/1h"}}));
  Sql("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, name) "
      "VALUES (7, 1, 1, '<p>Oak</p>', 'Oak')");
  const auto translate = [this](const std::string& token) {
    return Get(port_,
               std::string(kPath) +
                   "translate-product-description?productID=7&productShopID=1&"
                   "productFromLangID=1&productToLangID=2",
               "Cookie: access_token=" + token + "\r\n");
  };
  const std::string ada = token_;
  std::future<HttpAnswer> first = std::async(std::launch::async, translate, ada);
  std::future<HttpAnswer> second = std::async(std::launch::async, translate, ada);
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (model_.Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(model_.Requests().size(), 2u);

  const HttpAnswer third = translate(ada);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(JsonBody(third),
            (Json{{"error", "Too many attempts. Please wait a moment and try again."}}));
  EXPECT_FALSE(third.Header("Retry-After").empty());
  // Another customer has places of its own.
  std::future<HttpAnswer> others =
      std::async(std::launch::async, translate, AddCustomer("grace@x.test", "user", kSecret));
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(others.get().status, 200);
  EXPECT_EQ(model_.Requests().size(), 3u);

  // The refusal at once spent nothing: one of Ada's three an hour is left, and then none.
  EXPECT_EQ(translate(ada).status, 200);
  EXPECT_EQ(translate(ada).status, 429);
  EXPECT_EQ(model_.Requests().size(), 4u);
}

TEST_F(ProductApiTest, BadlyFormedStoredMarkupIsRefusedBeforeAnyModelCall) {
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url()));
  // The description is well formed and only the name is not, so one bad text is enough to refuse
  // the whole translation.
  Sql("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, name) "
      "VALUES (7, 1, 1, '<p>fine</p>', 'Tom & Jerry')");
  const HttpAnswer answer =
      Ask("translate-product-description",
          "productID=7&productShopID=1&productFromLangID=1&productToLangID=2");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(JsonBody(answer), (Json{{"error", "The text is not valid XHTML."}}));
  EXPECT_TRUE(model_.Requests().empty());
  // A missing source row or target language is an internal error.
  EXPECT_EQ(Ask("translate-product-description",
                "productID=8&productShopID=1&productFromLangID=1&productToLangID=2")
                .status,
            500);
  // Mends the name, so that the unknown language 99 is the only thing left to fail below.
  // Otherwise the answer would be the 400 from above.
  Sql("UPDATE ps_product_lang SET name = 'Tom'");
  EXPECT_EQ(Ask("translate-product-description",
                "productID=7&productShopID=1&productFromLangID=1&productToLangID=99")
                .status,
            500);
}

// A link or an image on another site can send a signed-in visitor's browser to the translation,
// a paid model call on the visitor's session: such a request is refused before any of it.
TEST_F(ProductApiTest, AnotherSiteCannotSpendTheVisitorsSessionOnATranslation) {
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url()));
  ASSERT_EQ(Save("productID=7&productShopID=1&productLangID=1", R"({"name": "Oak"})").status, 200);
  const std::string translate =
      std::string(kPath) +
      "translate-product-description?productID=7&productShopID=1&productFromLangID=1&"
      "productToLangID=2";
  const struct {
    std::string metadata;
    int status;
  } cases[] = {
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", 403},
      {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    const HttpAnswer answer = Get(port_, translate, Cookie() + c.metadata);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(JsonBody(answer),
                (Json{{"error", "This request came from another website and was refused."}}));
    }
  }
  EXPECT_EQ(model_.Requests().size(), 2u);
}

TEST_F(ProductApiTest, OnlyTheListedRolesMayUseTheProductOperations) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer(model_.base_url(), {{"PRODUCT_EDITOR_ROLES", " editor , admin"}}));
  const std::string key = "productID=7&productShopID=1&productLangID=1";
  const Json refused = {{"error", "Your account may not edit product descriptions."}};
  // Refused before anything else is looked at: the malformed ids are never read.
  const HttpAnswer answers[] = {
      Save(key, R"({"name": "Oak"})"),
      Ask("get-product-description", "productID=abc"),
      Ask("translate-product-description",
          "productID=7&productShopID=1&productFromLangID=1&productToLangID=2"),
  };
  for (const HttpAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(JsonBody(answer), refused);
  }
  EXPECT_EQ(StoredRows(), 0);
  EXPECT_TRUE(model_.Requests().empty());

  token_ = AddCustomer("grace@x.test", "editor", kSecret);
  ASSERT_EQ(Save(key, R"({"name": "Oak"})").status, 200);
  EXPECT_EQ(Row(key)["name"], "Oak");
}

TEST_F(ProductApiTest, TheSafeMarkupPolicyRefusesEventHandlers) {
  const std::string key = "productID=7&productShopID=1&productLangID=1";
  const std::string body = R"({"description": "<p onclick=\"x()\">Oak</p>"})";
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url(), {{"PRODUCT_MARKUP_POLICY", "safe"}}));
  const HttpAnswer answer = Save(key, body);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(JsonBody(answer), (Json{{"error", "The text is not valid XHTML."}}));
  EXPECT_EQ(StoredRows(), 0);
  ASSERT_EQ(Save(key, R"({"description": "<p class=\"on\">Oak</p>"})").status, 200);
  StopServer();

  // Without the policy the same text is well-formed enough.
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url()));
  ASSERT_EQ(Save(key, body).status, 200);
  EXPECT_EQ(Row(key)["description"], R"html(<p onclick="x()">Oak</p>)html");
}

TEST_F(ProductApiTest, TheStartRefusesAnUnknownMarkupPolicyAndWarnsOfOpenEditing) {
  ServerProcess refused(
      {.workdir = workdir_, .env = {{"PRODUCT_MARKUP_POLICY", "strict"}}, .args = {}});
  EXPECT_EQ(refused.WaitExit(seconds(10)), 1);
  EXPECT_NE(refused.Stderr().find("ERROR env PRODUCT_MARKUP_POLICY: invalid value \"strict\": "
                                  "allowed are empty and \"safe\"\n"),
            std::string::npos)
      << refused.Stderr();

  const auto warnings = [this] {
    const std::string err = server_->Stderr();
    int count = 0;
    for (size_t at = err.find(kOpenEditingWarning); at != std::string::npos;
         at = err.find(kOpenEditingWarning, at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url(), {{"APP_ENVIRONMENT", "production"}}));
  EXPECT_EQ(warnings(), 1);
  StopServer();
  ASSERT_NO_FATAL_FAILURE(StartServer(
      model_.base_url(), {{"APP_ENVIRONMENT", "production"}, {"PRODUCT_EDITOR_ROLES", "editor"}}));
  EXPECT_EQ(warnings(), 0);
  StopServer();
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url()));
  EXPECT_EQ(warnings(), 0) << "only production warns";
}

// Translations waiting on a slow model hold only their own requests.
TEST_F(ProductApiTest, ASlowModelDelaysNothingElse) {
  ASSERT_NO_FATAL_FAILURE(StartServer(model_.base_url("slow")));
  Sql("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name) VALUES (7, 1, 1, 'Oak')");
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 40; ++i) {
    // std::launch::async gives each request its own thread. A deferred one would not be sent until
    // get() is called.
    waiting.push_back(std::async(std::launch::async, [this] {
      return Ask("translate-product-description",
                 "productID=7&productShopID=1&productFromLangID=1&productToLangID=2")
          .status;
    }));
  }
  // Time for the translations to reach the model before the quick requests are measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(port_, "/health").status, 200);
    // Reading a row needs the database, so this would also be late if the waiting translations
    // kept others from it.
    EXPECT_EQ(Row("productID=7&productShopID=1&productLangID=1")["name"], "Oak");
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(1));
  }
  // The delay must not cost the translations their success either.
  for (auto& translation : waiting) EXPECT_EQ(translation.get(), 200);
}

}  // namespace
}  // namespace kelto::test
