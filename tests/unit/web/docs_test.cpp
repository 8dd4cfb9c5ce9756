// The OpenAPI document and the Swagger UI page are served byte for byte, so
// these checks run on the files in the source tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef KELTO_SOURCE_DIR
#error "KELTO_SOURCE_DIR must name the source tree"
#endif

namespace kelto::web {
namespace {

// ordered_json keeps member order, which the path order check depends on.
using Json = nlohmann::ordered_json;

// Binary mode prevents newline conversion, which would spoil the byte comparison. A missing file
// throws, so the calling test fails instead of working on empty text.
std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(KELTO_SOURCE_DIR) + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + relative);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& DocText() {
  static const std::string text = ReadSourceFile("src/web/general/openapi.json");
  return text;
}

// Parsed on the first call and then shared by all tests. If reading or parsing throws, the static
// stays uninitialised and the next caller tries again, so each test that needs the document fails
// by itself.
const Json& Doc() {
  static const Json doc = Json::parse(DocText());
  return doc;
}

const std::string& PageText() {
  static const std::string text = ReadSourceFile("src/web/general/swagger.html");
  return text;
}

TEST(OpenApiDocument, IsCanonicalPrettyPrintedJson) {
  // Also the first use of the document in this test: a missing file or a syntax error ends it
  // here, before the comparisons below would throw.
  ASSERT_NO_THROW(Doc());
  // Re-serialising reproduces the file only if it is 2-space indented, ends in
  // a newline and has no duplicate keys (the parser keeps just one of them).
  EXPECT_EQ(Doc().dump(2) + "\n", DocText());
  EXPECT_EQ(Doc().at("openapi"), "3.0.3");
  EXPECT_EQ(Doc().at("info").at("title"), "kelto API");
  // A top-level entry would apply to each operation without its own. The table test could not
  // notice that, as it looks only for a security member inside the operation.
  EXPECT_FALSE(Doc().contains("security")) << "public endpoints must stay open";
}

// One row describes one path together with its only method.
struct Operation {
  std::string method;
  std::string path;
  std::string operation_id;
  std::string tag;
  // Compared as a list, so the order in the document counts too. Parameters outside the query
  // string are not covered.
  std::vector<std::pair<std::string, bool>> query;  // name, required
  // True demands exactly the CookieAuth requirement; false demands that the operation has no
  // security member.
  bool cookie_auth;
};

const std::vector<Operation> kOperations = {
    {"get", "/health", "getHealth", "Health", {}, false},
    {"get", "/ready", "getReady", "Health", {}, false},
    {"get", "/api/v1/langs", "getLanguages", "Languages", {}, false},
    {"get",
     "/api/v1/translations",
     "getTranslations",
     "Languages",
     {{"lang_id", false}, {"scope", false}, {"components", false}},
     false},
    {"get", "/api/v1/translations/reload", "reloadTranslations", "Languages", {}, false},
    {"post", "/api/v1/public/auth/login", "login", "Auth", {}, false},
    {"post", "/api/v1/public/auth/register", "register", "Auth", {}, false},
    {"post",
     "/api/v1/public/auth/complete-registration",
     "completeRegistration",
     "Auth",
     {},
     false},
    {"post", "/api/v1/public/auth/forgot-password", "forgotPassword", "Auth", {}, false},
    {"post", "/api/v1/public/auth/reset-password", "resetPassword", "Auth", {}, false},
    {"post", "/api/v1/public/auth/logout", "logout", "Auth", {}, false},
    {"post", "/api/v1/public/auth/refresh", "refreshToken", "Auth", {}, false},
    {"get", "/api/v1/public/auth/me", "getMe", "Auth", {}, true},
    {"get", "/api/v1/public/auth/google", "googleLogin", "Auth", {}, false},
    {"get",
     "/api/v1/public/auth/google/callback",
     "googleCallback",
     "Auth",
     {{"code", true}, {"state", true}},
     false},
    {"get", "/api/v1/restricted/repo/get-repos", "getRepos", "Repo", {}, true},
    {"get", "/api/v1/restricted/repo/get-years", "getYears", "Repo", {{"repoID", true}}, true},
    {"get",
     "/api/v1/restricted/repo/get-quarters",
     "getQuarters",
     "Repo",
     {{"repoID", true}, {"year", true}},
     true},
    {"get",
     "/api/v1/restricted/repo/get-issues",
     "getIssues",
     "Repo",
     {{"repoID", true},
      {"year", true},
      {"quarter", true},
      {"page_number", true},
      {"elements_per_page", true}},
     true},
    {"get",
     "/api/v1/restricted/product-description/get-product-description",
     "getProductDescription",
     "ProductDescriptions",
     {{"productID", true}, {"productShopID", true}, {"productLangID", true}},
     true},
    {"post",
     "/api/v1/restricted/product-description/save-product-description",
     "saveProductDescription",
     "ProductDescriptions",
     {{"productID", true}, {"productShopID", true}, {"productLangID", true}},
     true},
    {"get",
     "/api/v1/restricted/product-description/translate-product-description",
     "translateProductDescription",
     "ProductDescriptions",
     {{"productID", true},
      {"productShopID", true},
      {"productFromLangID", true},
      {"productToLangID", true}},
     true},
    {"get", "/api/v1/settings", "getSettings", "Settings", {}, false},
};

TEST(OpenApiDocument, PathsFollowTheDocumentedOrder) {
  std::vector<std::string> actual;
  for (const auto& [path, item] : Doc().at("paths").items()) actual.push_back(path);
  std::vector<std::string> expected;
  for (const auto& op : kOperations) expected.push_back(op.path);
  // Comparing whole lists catches a missing, an extra and a moved path in one check.
  EXPECT_EQ(actual, expected);
}

TEST(OpenApiDocument, OperationsMatchTheTable) {
  // A single alternative with one scheme and no scopes. Offering another scheme next to it would
  // break the equality.
  const Json cookie_only = Json::parse(R"([{"CookieAuth": []}])");
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op.method + " " + op.path);
    const auto& item = Doc().at("paths").at(op.path);
    // This counts all members of the path item, so parameters shared at path level would fail here
    // just like a second method.
    ASSERT_EQ(item.size(), 1u) << "one method per path";
    ASSERT_TRUE(item.contains(op.method));
    const auto& operation = item.at(op.method);

    EXPECT_EQ(operation.at("operationId"), op.operation_id);
    EXPECT_EQ(operation.at("tags"), Json::array({op.tag}));
    EXPECT_TRUE(operation.at("summary").is_string());
    EXPECT_FALSE(operation.at("responses").empty());

    if (op.cookie_auth) {
      // The fallback is a null value, so a missing requirement shows up as a failed comparison
      // instead of an exception.
      EXPECT_EQ(operation.value("security", Json()), cookie_only);
    } else {
      EXPECT_FALSE(operation.contains("security"));
    }

    std::vector<std::pair<std::string, bool>> query;
    // An operation without parameters gives an empty list, which matches the {} in its row.
    for (const auto& p : operation.value("parameters", Json::array())) {
      // OpenAPI treats a parameter without "required" as optional, hence the false fallback:
      // {"scope", false} matches whether the member is absent or false. A parameter written as a
      // $ref has no "in", so at() would throw; parameters must be inline.
      if (p.at("in") == "query")
        query.emplace_back(p.at("name").get<std::string>(), p.value("required", false));
    }
    EXPECT_EQ(query, op.query);
  }
}

// Walks the tree depth first and appends each reference it finds, repeats included. It does not
// follow the references, so schemas that refer to each other cannot make it loop.
void CollectRefs(const Json& node, std::vector<std::string>& refs) {
  if (node.is_object()) {
    // Only a string counts as a reference; a schema property that happens to be called "$ref"
    // would hold an object.
    if (auto it = node.find("$ref"); it != node.end() && it->is_string())
      refs.push_back(it->get<std::string>());
    for (const auto& [key, child] : node.items()) CollectRefs(child, refs);
  } else if (node.is_array()) {
    for (const auto& child : node) CollectRefs(child, refs);
  }
}

TEST(OpenApiDocument, EveryRefResolvesToAComponent) {
  std::vector<std::string> refs;
  CollectRefs(Doc(), refs);
  // Without this, a document in which nothing was found would pass, as the loop would have nothing
  // to check.
  ASSERT_FALSE(refs.empty());
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref);
    ASSERT_EQ(ref.rfind("#/components/", 0), 0u) << "only local component references";
    // Dropping the '#' leaves a JSON pointer: "#/components/schemas/Error" becomes
    // "/components/schemas/Error". contains answers false for a missing target, so the loop goes
    // on and reports the other broken references too.
    EXPECT_TRUE(Doc().contains(Json::json_pointer(ref.substr(1))));
  }
}

TEST(OpenApiDocument, ComponentsAreTheDocumentedOnes) {
  // Sets ignore the order of the schemas, but an added or a removed one still fails, so this list
  // must change with the document.
  const std::set<std::string> expected = {"LoginRequest",
                                          "RegisterRequest",
                                          "CompleteRegistrationRequest",
                                          "ResetPasswordRequest",
                                          "AuthResponse",
                                          "UserSession",
                                          "Error",
                                          "Language",
                                          "QuarterData",
                                          "IssueTimeSummary",
                                          "PaginatedIssues",
                                          "ProductDescription",
                                          "SettingsResponse",
                                          "AppSettings",
                                          "ServerSettings",
                                          "AuthSettings",
                                          "FeatureFlags",
                                          "VersionInfo"};
  const auto& components = Doc().at("components");
  std::set<std::string> actual;
  for (const auto& [name, schema] : components.at("schemas").items()) actual.insert(name);
  EXPECT_EQ(actual, expected);

  const auto& error = components.at("schemas").at("Error").at("properties");
  // The size check together with the next line means that "error" is the sole property.
  EXPECT_EQ(error.size(), 1u);
  EXPECT_TRUE(error.contains("error"));
  // JSON arrays compare in order, so swapping the two roles would fail.
  EXPECT_EQ(components.at("schemas").at("UserSession").at("properties").at("role").at("enum"),
            Json::array({"user", "admin"}));

  // CookieAuth is the name that the operations' security entries use, so renaming it here alone
  // would leave them pointing at nothing.
  const auto& cookie = components.at("securitySchemes").at("CookieAuth");
  EXPECT_EQ(cookie.at("type"), "apiKey");
  EXPECT_EQ(cookie.at("in"), "cookie");
  EXPECT_EQ(cookie.at("name"), "access_token");
  // BearerAuth is declared, though no operation in the table may ask for it.
  const auto& bearer = components.at("securitySchemes").at("BearerAuth");
  EXPECT_EQ(bearer.at("type"), "http");
  EXPECT_EQ(bearer.at("scheme"), "bearer");
}

TEST(OpenApiDocument, TagsKeepTheirOrder) {
  std::vector<std::string> tags;
  for (const auto& tag : Doc().at("tags")) tags.push_back(tag.at("name").get<std::string>());
  // The order is part of the check. "Admin" is expected here although no row of the table carries
  // that tag.
  EXPECT_EQ(tags, (std::vector<std::string>{"Health", "Auth", "Languages", "Repo",
                                            "ProductDescriptions", "Admin", "Settings"}));
}

TEST(SwaggerPage, LoadsThePinnedCdnFilesWithIntegrity) {
  // [^>]* cannot leave the tag but does cross line breaks, so attributes may be spread over
  // several lines.
  const std::regex tag_re(R"(<(?:script|link)\b[^>]*cdn\.jsdelivr\.net[^>]*>)");
  // Group 1 is the file name. A tag that names the host with another package or version still
  // matches tag_re and then fails this search, so it cannot slip by uncounted.
  const std::regex url_re(R"(https://cdn\.jsdelivr\.net/npm/swagger-ui-dist@5\.11\.0/([\w.-]+))");
  // 48 digest bytes are exactly 64 base64 characters, no padding.
  const std::regex sri_re(R"re(integrity="sha384-([A-Za-z0-9+/]{64})")re");

  // Sets merge repeats, so three tags and three distinct files together mean that each file is
  // loaded once.
  std::set<std::string> files;
  std::set<std::string> hashes;
  int tags = 0;
  const auto& page = PageText();
  for (std::sregex_iterator it(page.begin(), page.end(), tag_re), end; it != end; ++it) {
    // The match results keep iterators into this string, so it must be a named object that
    // outlives them.
    const std::string tag = it->str();
    SCOPED_TRACE(tag);
    ++tags;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tag, m, url_re));
    // Taken before the next search, which overwrites m.
    files.insert(m[1].str());
    ASSERT_TRUE(std::regex_search(tag, m, sri_re));
    hashes.insert(m[1].str());
    // The files come from another origin, and browsers check integrity there only for requests
    // made with CORS; without the attribute they would block the file.
    EXPECT_NE(tag.find(R"(crossorigin="anonymous")"), std::string::npos);
  }
  EXPECT_EQ(tags, 3);
  EXPECT_EQ(files, (std::set<std::string>{"swagger-ui.css", "swagger-ui-bundle.js",
                                          "swagger-ui-standalone-preset.js"}));
  EXPECT_EQ(hashes.size(), 3u) << "each file has its own digest";
}

TEST(SwaggerPage, RendersTheServedDocument) {
  const auto& page = PageText();
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find(R"(<html lang="en">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta charset="UTF-8">)"), std::string::npos);
  EXPECT_NE(page.find("<title>API Documentation</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(url: "/openapi.json")"), std::string::npos);
  // The selector must name the id of the container checked below, or the UI has no element to
  // render into.
  EXPECT_NE(page.find(R"(dom_id: "#swagger-ui")"), std::string::npos);

  const std::string container = R"(<div id="swagger-ui"></div>)";
  const auto first = page.find(container);
  ASSERT_NE(first, std::string::npos);
  // The search resumes one character after the first hit, so finding nothing proves there is no
  // second container.
  EXPECT_EQ(page.find(container, first + 1), std::string::npos) << "exactly one container";
}

TEST(SwaggerPage, ElementsAreBalanced) {
  // Void elements never close; everything else must close in order, or the
  // browser swallows the scripts that follow.
  const std::set<std::string> void_elements = {"meta", "link"};
  // Group 1 is "/" for a closing tag and empty for an opening one; group 2 is the name.
  // "<!DOCTYPE" and comment openers do not match, since a letter must follow. Script text is
  // scanned too, so a tag inside a string literal would count.
  const std::regex tag_re(R"(<(/?)([a-zA-Z][a-zA-Z0-9]*)\b[^>]*>)");
  // Works as a stack: <head><title></title></head> pushes head and title, then pops title and
  // head. Closing head first would meet title on top and fail.
  std::vector<std::string> open;
  const auto& page = PageText();
  for (std::sregex_iterator it(page.begin(), page.end(), tag_re), end; it != end; ++it) {
    const bool closing = !(*it)[1].str().empty();
    const std::string name = (*it)[2];
    // Skipped before the push, since nothing would ever pop them. Another void element on the
    // page, such as br, has to join the set, or it stays open and the next closing tag fails.
    if (void_elements.contains(name)) continue;
    if (!closing) {
      open.push_back(name);
      continue;
    }
    // back() on an empty vector is undefined, so the test must stop here on a stray closing tag.
    ASSERT_FALSE(open.empty()) << "stray </" << name << ">";
    ASSERT_EQ(open.back(), name);
    open.pop_back();
  }
  // Names left over are elements that were opened but never closed.
  EXPECT_TRUE(open.empty());
}

}  // namespace
}  // namespace kelto::web
