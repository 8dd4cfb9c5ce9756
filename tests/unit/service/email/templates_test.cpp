// The HTML of the three mails, from a small set of texts.
#include "service/email/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::email {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Load() gives English the full set of texts and Polish only the title of the administrator
// notice. `kNoTexts` never gets a row, so each lookup for it misses.
constexpr uint64_t kEnglish = 3;
constexpr uint64_t kPolish = 2;
constexpr uint64_t kNoTexts = 9;

// The texts all differ, so a template that takes the wrong key shows up in the comparison. The
// administrator title in this map is not what the notice shows: that one uses the Polish row.
const std::map<std::string, std::string> kEnglishTexts = {
    {"email_verification_title", "Confirm your address"},
    {"email_greeting", "Hello,"},
    {"email_verification_message1", "Thanks for registering."},
    {"email_verify_button", "Confirm"},
    {"email_or_copy", "Or copy this link:"},
    {"email_verification_note", "Valid for 24 hours."},
    {"email_ignore", "Not you? Ignore this."},
    {"email_password_reset_title", "Reset your password"},
    {"email_password_reset_message1", "Someone asked to reset your password."},
    {"email_reset_button", "Reset"},
    {"email_warning_title", "Important:"},
    {"email_password_reset_warning", "Valid for one hour."},
    {"email_ignore_reset", "Did not ask? Ignore this."},
    {"email_admin_notification_title", "New user"},
    {"email_footer", "Shop. All rights reserved."},
};

// Written out in full and compared byte for byte, so a change to the style sheet has to be
// repeated here, including the line break after each rule except the last.
constexpr std::string_view kStyleSheet =
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, "
    "sans-serif; line-height: 1.6; color: #333333; margin: 0; padding: 0; "
    "background-color: #f4f4f4; }\n"
    ".container { max-width: 600px; margin: 0 auto; padding: 20px; }\n"
    ".email-wrapper { background-color: #ffffff; border-radius: 8px; "
    "border: 2px solid #dddddd; overflow: hidden; }\n"
    ".email-header { background-color: #4A90E2; color: #ffffff; padding: 30px; "
    "text-align: center; }\n"
    ".email-header h1 { margin: 0; font-size: 24px; font-weight: 600; }\n"
    ".email-body { padding: 30px; }\n"
    ".email-body p { margin: 0 0 16px 0; }\n"
    ".button { display: inline-block; background-color: #4A90E2; color: #ffffff; "
    "padding: 14px 28px; text-decoration: none; border-radius: 6px; font-weight: 500; "
    "margin: 20px 0; }\n"
    ".email-footer { background-color: #f8f8f8; padding: 20px 30px; text-align: center; "
    "font-size: 12px; color: #666666; }\n"
    ".link-container { word-break: break-all; font-size: 12px; color: #666666; "
    "background-color: #f8f8f8; padding: 10px; border-radius: 4px; margin: 10px 0; }";

// The frame around all three mails. Title and content go in as given, so the caller writes them
// already escaped.
std::string Document(std::string_view title, std::string_view content) {
  return std::string(
             "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
             "content=\"width=device-width, initial-scale=1.0\"><title>") +
         std::string(title) + "</title><style>" + std::string(kStyleSheet) +
         "</style></head><body style=\"margin:0;padding:0;background:#f4f4f4;\">" +
         std::string(content) + "</body></html>";
}

// The first element closed without being open, or the last one left open; empty when the
// document is balanced. <meta> is void and <!doctype> no element.
std::string Unbalanced(std::string_view html) {
  // Works as a stack: an opening tag is pushed and a closing tag must match the top. With p and
  // then b open, a closing p finds b on top and is returned as the culprit. A value inserted
  // without escaping can upset the balance in the same way.
  std::vector<std::string> open;
  for (size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at)) {
    const size_t end = html.find('>', at);
    if (end == std::string_view::npos) return "unterminated tag";
    std::string_view tag = html.substr(at + 1, end - at - 1);
    // The next search starts from the end of this tag, so text between tags is skipped and the
    // loop always moves forward.
    at = end;
    if (tag.starts_with('!')) continue;
    const bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    // Cuts off the attributes: an a tag with href and class gives `a`. A tag without a space gives
    // npos, and substr then takes all of it.
    const std::string name(tag.substr(0, tag.find(' ')));
    if (name == "meta") continue;
    if (!closing) {
      // An empty stack means a closing tag with no partner, a different top means crossed
      // elements; both are reported by the name of the closing tag.
      open.push_back(name);
    } else if (open.empty() || open.back() != name) {
      return "</" + name + ">";
    } else {
      open.pop_back();
    }
  }
  return open.empty() ? "" : "<" + open.back() + "> left open";
}

class TemplatesTest : public ::testing::Test {
 protected:
  // The texts of `texts` in language `lang_id`, and the Polish title of the administrator notice.
  void Load(uint64_t lang_id, const std::map<std::string, std::string>& texts) {
    std::vector<i18n::TranslationRow> rows;
    // The second and third fields place each text, and the third returns in the output: a missing
    // text is shown as `email.` followed by its key.
    for (const auto& [key, text] : texts) rows.push_back({lang_id, "Backend", "email", key, text});
    // Added on every call, as Admin() asks for Polish whatever language the test has loaded.
    rows.push_back({kPolish, "Backend", "email", "email_admin_notification_title", "Nowy"});
    store_.LoadTranslations(rows);
  }
  void SetUp() override { Load(kEnglish, kEnglishTexts); }

  // The link is the only value this mail needs. The language can be changed to see what happens
  // when its texts are missing.
  std::string Verification(std::string url, uint64_t lang_id = kEnglish) const {
    return EmailVerificationWrapper(store_, {.LangID = lang_id, .Data = {std::move(url)}});
  }
  std::string Reset(std::string url, uint64_t lang_id = kEnglish) const {
    return EmailPasswordResetWrapper(store_, {.LangID = lang_id, .Data = {std::move(url)}});
  }
  // The order inside Data is what assigns the values: name, address, base URL. Swapping two of
  // them would still compile, since all are strings.
  std::string Admin(std::string name, std::string email, std::string base_url) const {
    return EmailAdminNotificationWrapper(
        store_,
        {.LangID = kPolish, .Data = {std::move(name), std::move(email), std::move(base_url)}});
  }

  i18n::TranslationsStore store_;
};

// The title is used twice, in the head and as the heading, and the link appears twice as well. Its
// ampersand must be escaped both in the attribute and in the visible text.
TEST_F(TemplatesTest, VerificationMail) {
  EXPECT_EQ(
      Verification("https://shop.test/en/verify-email?token=t1&x=2"),
      Document("Confirm your address",
               R"(<div class="container"><div class="email-wrapper"><div class="email-header">)"
               R"(<h1>Confirm your address</h1></div><div class="email-body"><p>Hello,</p>)"
               R"(<p>Thanks for registering.</p><div style="text-align: center;">)"
               R"(<a href="https://shop.test/en/verify-email?token=t1&amp;x=2" class="button">)"
               R"(Confirm</a></div><p>Or copy this link:</p><div class="link-container">)"
               R"(https://shop.test/en/verify-email?token=t1&amp;x=2</div>)"
               R"(<p><strong>Valid for 24 hours.</strong></p><p>Not you? Ignore this.</p>)"
               R"(</div><div class="email-footer">&copy; Shop. All rights reserved.</div>)"
               R"(</div></div>)"));
}

// Unlike the verification mail, this one has the greeting as its heading, so its title appears
// only in the head. The warning stands in a block of its own, made of two texts.
TEST_F(TemplatesTest, PasswordResetMail) {
  EXPECT_EQ(
      Reset("https://shop.test/pl/reset-password?token=t2"),
      Document("Reset your password",
               R"(<div class="container"><div class="email-wrapper"><div class="email-header">)"
               R"(<h1>Hello,</h1></div><div class="email-body">)"
               R"(<p>Someone asked to reset your password.</p>)"
               R"(<div style="text-align: center;">)"
               R"(<a href="https://shop.test/pl/reset-password?token=t2" class="button">)"
               R"(Reset</a></div><p>Or copy this link:</p><div class="link-container">)"
               R"(https://shop.test/pl/reset-password?token=t2</div>)"
               R"(<div class="warning"><strong>Important:</strong> Valid for one hour.</div>)"
               R"(<p>Did not ask? Ignore this.</p></div>)"
               R"(<div class="email-footer">&copy; Shop. All rights reserved.</div>)"
               R"(</div></div>)"));
}

// Only `Nowy` comes from the store; the remaining wording is fixed and there is no footer. The
// name and the address are escaped, and the button leads to the base URL followed by
// `/admin/users`.
TEST_F(TemplatesTest, AdministratorNoticeIsEnglishWithTheTitleOfLanguageTwo) {
  EXPECT_EQ(
      Admin("Jan <b>Kowalski</b>", "jan&co@example.test", "https://shop.test"),
      Document("Nowy",
               R"(<div class="container"><div class="email-wrapper"><div class="email-header">)"
               R"(<h1>New User Registration</h1></div><div class="email-body">)"
               R"(<p>Hello Administrator,</p><p>A new user has completed their registration )"
               R"(and requires repository access.</p><div class="info-box">)"
               R"(<strong>User Details:</strong><p><strong>Name:</strong> )"
               R"(Jan &lt;b&gt;Kowalski&lt;/b&gt;</p><p><strong>Email:</strong> )"
               R"(jan&amp;co@example.test</p></div><p>Please assign the appropriate )"
               R"(repositories to this user in the admin panel.</p>)"
               R"(<div style="text-align: center;"><a href="https://shop.test/admin/users" )"
               R"(class="button">Go to Admin Panel</a></div></div></div></div>)"));
}

// An empty base URL leaves just the path. It has no scheme, so it is kept and not replaced by the
// inert link.
TEST_F(TemplatesTest, AdministratorButtonIsRelativeWithoutABaseURL) {
  EXPECT_THAT(Admin("Jan", "jan@example.test", ""), HasSubstr(R"(<a href="/admin/users" )"));
}

// Covers each kind of mail, and once more the verification mail with keys in place of its texts.
// On failure the comparison prints the offending tag, followed by the whole document.
TEST_F(TemplatesTest, EveryDocumentClosesWhatItOpens) {
  const std::string documents[] = {
      Verification("https://shop.test/en/verify-email?token=t"),
      Reset("https://shop.test/en/reset-password?token=t"),
      Admin("Jan", "jan@example.test", "https://shop.test"),
      Verification("https://shop.test/x", kNoTexts),
  };
  for (const std::string& html : documents) EXPECT_EQ(Unbalanced(html), "") << html;
}

// A missing text neither fails nor leaves a gap: its full key appears in the title, the body and
// the footer, where it can be noticed.
TEST_F(TemplatesTest, MissingTextsShowTheirKeys) {
  const std::string html = Verification("https://shop.test/x", kNoTexts);
  EXPECT_THAT(html, HasSubstr("<title>email.email_verification_title</title>"));
  EXPECT_THAT(html, HasSubstr("<p>email.email_greeting</p>"));
  EXPECT_THAT(html, HasSubstr("&copy; email.email_footer</div>"));
}

// The scheme check affects only the href. The visible copy keeps the refused link, escaped,
// because as plain text it cannot be followed. The inert link is spelled out here, so changing it
// means changing this line too.
TEST_F(TemplatesTest, ButtonWithARefusedSchemeGoesNowhereButTheLinkIsStillShown) {
  const std::string html = Verification("javascript:alert('x')");
  EXPECT_THAT(html, HasSubstr(R"(<a href="about:invalid#refused-link" class="button">)"));
  EXPECT_THAT(html,
              HasSubstr(R"(<div class="link-container">javascript:alert(&#39;x&#39;)</div>)"));
}

// An https link passes the scheme check, so escaping alone must keep its quotes from ending the
// href. The raw strings have the delimiter `x` because the expected text contains a parenthesis
// followed by a quote, which would end a plain one.
TEST_F(TemplatesTest, QuotesInALinkCannotLeaveTheAttribute) {
  EXPECT_THAT(Reset(R"x(https://shop.test/"onmouseover="alert(1))x"),
              HasSubstr(R"x(<a href="https://shop.test/&#34;onmouseover=&#34;alert(1)" )x"));
}

// Every text and value carries markup characters and printf directives; each must come out
// escaped and formatted as data.
TEST_F(TemplatesTest, EveryInsertedValueIsEscaped) {
  std::map<std::string, std::string> hostile;
  // Each text starts with its own key, so a failure names the text concerned. In the output
  // `100%%` becomes `100%`, which shows that the text was formatted, while `%s` has no argument to
  // take and stays as it is.
  for (const auto& [key, text] : kEnglishTexts) hostile[key] = key + "<i>'&\"%s 100%%";
  // SetUp has already loaded plain texts for the same language; the checks below rely on this load
  // taking their place.
  Load(kEnglish, hostile);
  const auto escaped = [](std::string_view key) {
    return std::string(key) + "&lt;i&gt;&#39;&amp;&#34;%s 100%";
  };
  const std::string url = "https://shop.test/?a=<b>&c='d'\"e\"";
  const std::string url_escaped = "https://shop.test/?a=&lt;b&gt;&amp;c=&#39;d&#39;&#34;e&#34;";
  // Lists for each mail the texts it has to show. The administrator notice is checked separately,
  // as its wording is fixed and only its values vary.
  const struct {
    std::string html;
    std::vector<std::string_view> keys;
  } mails[] = {
      {Verification(url),
       {"email_verification_title", "email_greeting", "email_verification_message1",
        "email_verify_button", "email_or_copy", "email_verification_note", "email_ignore",
        "email_footer"}},
      {Reset(url),
       {"email_password_reset_title", "email_greeting", "email_password_reset_message1",
        "email_reset_button", "email_or_copy", "email_warning_title",
        "email_password_reset_warning", "email_ignore_reset", "email_footer"}},
  };
  for (const auto& mail : mails) {
    for (const std::string_view key : mail.keys) {
      EXPECT_THAT(mail.html, HasSubstr(escaped(key)));
      // Finding the escaped form is not enough: a title stands in two places, and one of them
      // could be right while the other is raw.
      EXPECT_THAT(mail.html, Not(HasSubstr(std::string(key) + "<i>")));
    }
    EXPECT_THAT(mail.html, HasSubstr("href=\"" + url_escaped + "\""));
    EXPECT_THAT(mail.html, HasSubstr("<div class=\"link-container\">" + url_escaped + "</div>"));
    // A raw `b` element from the link or `i` element from a text would remain open and be reported
    // here.
    EXPECT_EQ(Unbalanced(mail.html), "");
  }
  // Each value has its own markup, so a mix-up between the name and the address would show. The
  // base URL ends in special characters to check that it is escaped before the fixed path that
  // follows.
  const std::string admin = Admin("<i>'&\"", "<u>'&\"@x", "https://shop.test/<b>'&\"");
  EXPECT_THAT(admin, HasSubstr("<strong>Name:</strong> &lt;i&gt;&#39;&amp;&#34;</p>"));
  EXPECT_THAT(admin, HasSubstr("<strong>Email:</strong> &lt;u&gt;&#39;&amp;&#34;@x</p>"));
  EXPECT_THAT(admin, HasSubstr("href=\"https://shop.test/&lt;b&gt;&#39;&amp;&#34;/admin/users\""));
  EXPECT_EQ(Unbalanced(admin), "");
}

}  // namespace
}  // namespace kelto::email
