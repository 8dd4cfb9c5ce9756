/*
 * Checks how BindFields turns a JSON, URL-encoded or multipart body into named text values, and
 * which bodies it refuses. Body builds the request and Multipart adds leading text to a multipart
 * payload. One table then runs each request through BindFields with the same three wanted names,
 * comparing the bound map and the detected encoding. A last test reads fields through Get, where a
 * missing field looks like an empty one.
 */
#include "http/body.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

Request Body(std::string_view content_type, std::string body) {
  Request request;
  request.method = Method::kPost;
  // An empty type leaves the header out altogether, which is how the "no content type" row differs
  // from one with an unknown type.
  if (!content_type.empty()) request.headers.Add("Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

// The quoted boundary itself starts with two dashes. A delimiter line adds two more, so the parts
// below are separated by "----b0und" and closed by "----b0und--".
constexpr std::string_view kMultipartType = "multipart/form-data; boundary=\"--b0und\"";

// The text before the first delimiter belongs to no part, so a row built here also shows that it
// is skipped.
std::string Multipart(std::string_view parts) {
  std::string body = "preamble\r\n";
  body.append(parts);
  return body;
}

// Names outside the wanted three are dropped whatever their JSON type, but a wanted one must be a
// string or null. In the form row, "password" without "=" binds as "", and the second "email" is
// ignored. In the multipart row the part with a filename is left out of the values, although its
// name is wanted.
TEST(BindFields, Table) {
  const struct {
    const char* name;
    std::string_view content_type;
    std::string body;
    std::optional<Values> values;  // nullopt: the body is refused
    // Rows that omit this expect kJson; for refused rows it isn't compared.
    BodyEncoding encoding = BodyEncoding::kJson;
  } cases[] = {
      {"json strings", "application/json", R"({"email":"a@b.c","password":"p w"})",
       Values{{"email", "a@b.c"}, {"password", "p w"}}},
      {"json escapes kept as text", "application/json", R"({"email":"\u00e9\n\"<"})",
       Values{{"email", "\xc3\xa9\n\"<"}}},
      {"json null is absent", "application/json", R"({"email":null,"password":""})",
       Values{{"password", ""}}},
      {"json unknown members of any type", "application/json",
       R"({"n":1,"o":{"a":[1]},"b":true,"z":null,"email":"x","l":[]})", Values{{"email", "x"}}},
      {"json empty object", "application/json", "{}", Values{}},
      {"json number", "application/json", R"({"email":5})", std::nullopt},
      {"json boolean", "application/json", R"({"password":false})", std::nullopt},
      {"json nested object", "application/json", R"({"email":{"x":"y"}})", std::nullopt},
      {"json array", "application/json", R"(["email"])", std::nullopt},
      {"json string", "application/json", R"("email")", std::nullopt},
      {"json malformed", "application/json", R"({"email":"x")", std::nullopt},
      {"json trailing garbage", "application/json", R"({"email":"x"} x)", std::nullopt},
      {"json empty body", "application/json", "", std::nullopt},
      {"json with parameters and case", "Application/JSON; charset=utf-8", R"({"email":"x"})",
       Values{{"email", "x"}}},
      {"form", "application/x-www-form-urlencoded", "email=a%40b.c&password=John+Smith%21&other=1",
       Values{{"email", "a@b.c"}, {"password", "John Smith!"}}, BodyEncoding::kUrlEncoded},
      {"form first value wins", "APPLICATION/X-WWW-FORM-URLENCODED;charset=UTF-8",
       "email=first&email=second&password", Values{{"email", "first"}, {"password", ""}},
       BodyEncoding::kUrlEncoded},
      {"multipart", kMultipartType,
       Multipart("----b0und\r\n"
                 "Content-Disposition: form-data; name=\"email\"\r\n\r\n"
                 "a@b.c\r\n"
                 "----b0und\r\n"
                 "content-disposition: form-data; filename=\"p.txt\"; name=\"password\"\r\n"
                 "Content-Type: text/plain\r\n\r\n"
                 "file content\r\n"
                 "----b0und\r\n"
                 "Content-Type: text/plain\r\n"
                 "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
                 "two\r\nlines\r\n"
                 "----b0und--\r\n"),
       Values{{"email", "a@b.c"}, {"name", "two\r\nlines"}}, BodyEncoding::kMultipart},
      {"multipart unquoted boundary", "Multipart/Form-Data; charset=utf-8; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n\r\n--xyz--",
       Values{{"email", ""}}, BodyEncoding::kMultipart},
      {"multipart without boundary", "multipart/form-data", "--x\r\n\r\n--x--", std::nullopt},
      {"multipart unterminated", kMultipartType,
       Multipart("----b0und\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nx"),
       std::nullopt},
      {"multipart without parts", kMultipartType, "nothing here", std::nullopt},
      {"no content type", "", R"({"email":"x"})", std::nullopt},
      {"plain text", "text/plain", "email=x", std::nullopt},
      {"similar type", "application/jsonx", R"({"email":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<BoundFields> bound =
        BindFields(Body(c.content_type, c.body), {"email", "password", "name"});
    // This must be an ASSERT: going on after a mismatch could dereference an empty optional below.
    // It also ends the whole table at that row, and the message shows the refusal text when a good
    // body was refused.
    ASSERT_EQ(bound.has_value(), c.values.has_value()) << (bound ? "bound" : bound.error().Text());
    if (!bound) continue;
    EXPECT_EQ(bound->values, *c.values);
    EXPECT_EQ(bound->encoding, c.encoding);
  }
}

// A null member and a name that was never in the body both read as "". Code that must tell them
// from an empty string that was sent has to look in the values map, where the table shows
// {"password", ""} present and a null absent.
TEST(BindFields, GetIsEmptyForFieldsNotSent) {
  const Result<BoundFields> bound = BindFields(
      Body("application/json", R"({"email":"x","password":null})"), {"email", "password", "name"});
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->Get("email"), "x");
  EXPECT_EQ(bound->Get("password"), "");
  EXPECT_EQ(bound->Get("name"), "");
}

}  // namespace
}  // namespace kelto::http
