// The three account mails as they reach a real SMTP server, with languages and texts from the
// fresh installation's database.
#include "service/email/email_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/handle.h"
#include "langs/langs_repo.h"
#include "service/email/smtp_client.h"
#include "support/http_client.h"
#include "support/smtp_server.h"
#include "support/test_database.h"

namespace kelto::email {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// `smtp_` expects this login and `mail_cfg_` sends it, so both sides agree unless a test changes
// one.
const std::pair<std::string, std::string> kCredentials{"mailer", "s3cret"};
constexpr std::string_view kTo = "jan@example.test";
constexpr std::string_view kBaseURL = "https://shop.test";

// A handle built quietly: its start-up lines are not what these tests look at.
std::unique_ptr<db::Handle> QuietHandle(const config::DatabaseConfig& cfg) {
  // The return value is built before these two are destroyed, so the captures cover the whole
  // construction of the handle.
  test::OutputCapture out(STDOUT_FILENO);
  test::OutputCapture err(STDERR_FILENO);
  return std::make_unique<db::Handle>(cfg);
}

class EmailServiceTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure inside the base SetUp only returns from that function, so without this check
    // the code would go on to use a scratch database that may not be there.
    if (HasFatalFailure()) return;
    const Result<> installed = scratch_->LoadFreshInstallation();
    ASSERT_TRUE(installed) << installed.error().Text();
    handle_ = QuietHandle(cfg_);
    // Built in place because it needs the handle, which exists only from the line above. The same
    // `store_` goes to this service and to EmailService, which is how the loaded texts reach the
    // mails.
    langs_.emplace(langs::LangsRepo(*handle_), store_);
    const Result<> loaded = langs_->LoadTranslations();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    mail_cfg_ = config::EmailConfig{.SMTPHost = "127.0.0.1",
                                    .SMTPPort = smtp_.port(),
                                    .SMTPUser = kCredentials.first,
                                    .SMTPPassword = kCredentials.second,
                                    .FromEmail = "noreply@shop.test",
                                    .FromName = "Trevalis Shop",
                                    .AdminEmail = "admin@shop.test",
                                    .Enabled = true};
  }

  // Builds a new service from the current members; the fixture keeps none of its own.
  EmailService Service() const { return EmailService(mail_cfg_, *langs_, store_); }

  test::SmtpServer smtp_{{.credentials = kCredentials}};
  i18n::TranslationsStore store_;
  std::unique_ptr<db::Handle> handle_;
  std::optional<langs::LangService> langs_;
  config::EmailConfig mail_cfg_;
};

TEST_F(EmailServiceTest, VerificationMailArrivesWithItsFiveHeadersAndItsBody) {
  const EmailService service = Service();
  const Result<> sent = service.SendVerificationEmail(kTo, "tok1", kBaseURL, "pl");
  ASSERT_TRUE(sent) << sent.error().Text();
  // The expected body comes from the service's own template with language id 2, the one for `pl`.
  // The test therefore pins the headers, the link and the choice of language, while the HTML
  // itself is covered by the template tests.
  const std::string body =
      service.verificationEmailTemplate(kTo, "https://shop.test/pl/verify-email?token=tok1", 2);
  EXPECT_THAT(smtp_.Mails(), ElementsAre("From: Trevalis Shop <noreply@shop.test>\r\n"
                                         "To: jan@example.test\r\n"
                                         "Subject: Potwierdź swój adres e-mail\r\n"
                                         "MIME-Version: 1.0\r\n"
                                         "Content-Type: text/html; charset=utf-8\r\n"
                                         "\r\n" +
                                         body +
                                         // ends the last line before the dot that ends the data
                                         "\r\n"));
  EXPECT_THAT(body, HasSubstr("<p>Dzień dobry,</p>"));
  EXPECT_THAT(smtp_.Events(), Contains("auth PLAIN mailer"));
  EXPECT_THAT(smtp_.Events(), Contains("mail noreply@shop.test"));
  EXPECT_THAT(smtp_.Events(), Contains("rcpt jan@example.test"));
}

// The language code goes into the link as one path segment; the texts come from the language
// with that ISO code, or from language 1.
TEST_F(EmailServiceTest, AccountMailsLinkToTheLanguageAndSpeakIt) {
  const EmailService service = Service();
  // An empty code gives `en` in the link. `en-US` stays as it is in the link but matches no ISO
  // code, so its texts are those of language 1. In the last case the slash, the question mark and
  // the hash become %2F, %3F and %23; left bare, they would split the path or start a query or a
  // fragment.
  const struct {
    bool reset;
    std::string_view lang;
    std::string_view summary;
  } cases[] = {
      {false, "",
       "To: jan@example.test | Subject: Confirm your email address | "
       "Links: https://shop.test/en/verify-email?token=tok1"},
      {false, "en-US",
       "To: jan@example.test | Subject: Confirm your email address | "
       "Links: https://shop.test/en-US/verify-email?token=tok1"},
      {false, "pl",
       "To: jan@example.test | Subject: Potwierdź swój adres e-mail | "
       "Links: https://shop.test/pl/verify-email?token=tok1"},
      {true, "pl",
       "To: jan@example.test | Subject: Resetowanie hasła | "
       "Links: https://shop.test/pl/reset-password?token=tok1"},
      {true, "a/b?c#d",
       "To: jan@example.test | Subject: Reset your password | "
       "Links: https://shop.test/a%2Fb%3Fc%23d/reset-password?token=tok1"},
  };
  std::vector<std::string_view> expected;
  for (const auto& c : cases) {
    const Result<> sent = c.reset ? service.SendPasswordResetEmail(kTo, "tok1", kBaseURL, c.lang)
                                  : service.SendVerificationEmail(kTo, "tok1", kBaseURL, c.lang);
    // Not fatal, so one failed send does not hide the others; the comparison after the loop then
    // shows which summary is missing.
    EXPECT_TRUE(sent) << c.lang;
    expected.push_back(c.summary);
  }
  // Compares number and order as well as content: five sends must give exactly five mails in the
  // order of the table.
  EXPECT_THAT(smtp_.Summaries(), ElementsAreArray(expected));
}

// Rearranges the languages so that each rule of the lookup gives a different id: language 1 loses
// the code `en` to the new row 3, row 4 is marked as deleted and row 5 is inactive.
TEST_F(EmailServiceTest, LanguageIdOfAnISOCode) {
  Given({
      "UPDATE `kelto_language` SET `iso_code` = 'gb' WHERE `id` = 1",
      "INSERT INTO `kelto_language` (`id`, `created_at`, `name`, `iso_code`, `lang_code`, "
      "`date_format`, `date_format_short`, `rtl`, `is_default`, `active`, `flag`) VALUES "
      "(3, NOW(3), 'English', 'en', 'en-US', 'm/d/Y', 'm/d/y', 0, 0, 1, 'gb'), "
      "(4, NOW(3), 'Deutsch', 'de', 'de-DE', 'd.m.Y', 'd.m.y', 0, 0, 1, 'de'), "
      "(5, NOW(3), 'Čeština', 'cs', 'cs-CZ', 'd.m.Y', 'd.m.y', 0, 0, 0, 'cz')",
      "UPDATE `kelto_language` SET `deleted_at` = NOW(3) WHERE `id` = 4",
  });
  const EmailService service = Service();
  // An empty code is looked up as `en` and so gives 3, not simply 1. The inactive `cs` is still
  // found, while the deleted `de` falls back to 1. `en-US` also gives 1 although row 3 has it as
  // its lang_code, because only iso_code is compared.
  const struct {
    std::string_view code;
    uint64_t id;
  } cases[] = {
      {"", 3}, {"en", 3}, {"pl", 2}, {"cs", 5}, {"de", 1}, {"en-US", 1}, {"xx", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(service.getLangID(c.code), c.id) << c.code;
}

TEST_F(EmailServiceTest, LanguageIdIsOneWhenTheLookupFails) {
  config::DatabaseConfig down = cfg_;
  const test::ReservedPort closed;
  down.Port = closed.port();
  const std::unique_ptr<db::Handle> handle = QuietHandle(down);
  const langs::LangService langs(langs::LangsRepo(*handle), store_);
  test::OutputCapture err(STDERR_FILENO);
  test::OutputCapture out(STDOUT_FILENO);
  EXPECT_EQ(EmailService(mail_cfg_, langs, store_).getLangID("pl"), 1);
}

// The call takes no language. The subject and the visible text are fixed English, and only the
// title element comes from the texts of language 2. The mail goes to the configured administrator;
// `kTo` is just the new user's address, passed on as a value.
TEST_F(EmailServiceTest, AdministratorNoticeHasAFixedSubjectAndTheTitleOfLanguageTwo) {
  const Result<> sent = Service().SendNewUserAdminNotification(kTo, "Jan Kowalski", kBaseURL);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_THAT(smtp_.Summaries(),
              ElementsAre("To: admin@shop.test | Subject: New User Registration - Repository "
                          "Assignment Required | Links: https://shop.test/admin/users"));
  ASSERT_EQ(smtp_.Mails().size(), 1u);
  EXPECT_THAT(smtp_.Mails()[0], HasSubstr("<title>Rejestracja nowego użytkownika</title>"));
  EXPECT_THAT(smtp_.Mails()[0], HasSubstr("<strong>Name:</strong> Jan Kowalski</p>"));
}

// A missing administrator address counts as success, so a caller cannot tell from the result that
// no mail went out.
TEST_F(EmailServiceTest, NoAdministratorAddressSendsNothing) {
  mail_cfg_.AdminEmail.clear();
  EXPECT_TRUE(Service().SendNewUserAdminNotification(kTo, "Jan Kowalski", kBaseURL));
  EXPECT_THAT(smtp_.Events(), IsEmpty());
}

TEST_F(EmailServiceTest, DisabledServiceContactsNothing) {
  mail_cfg_.Enabled = false;
  const EmailService service = Service();
  // Each of the four calls must give the same bare error, without the `failed to send email: `
  // prefix that failures during sending carry.
  const Result<> results[] = {
      service.SendEmail(kTo, "Subject", "<p>Body</p>"),
      service.SendVerificationEmail(kTo, "tok1", kBaseURL, "pl"),
      service.SendPasswordResetEmail(kTo, "tok1", kBaseURL, "pl"),
      service.SendNewUserAdminNotification(kTo, "Jan Kowalski", kBaseURL),
  };
  for (const Result<>& result : results) {
    // Fatal, because the lines below read error(), which only makes sense on a failed result.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "email service is disabled");
    EXPECT_TRUE(Is(result.error(), ErrEmailDisabled));
  }
  EXPECT_THAT(smtp_.Events(), IsEmpty());
}

// The line break would start a second SMTP command within the envelope. The error gets the usual
// prefix in its text, yet Is() still recognises the cause beneath it. An event list without even a
// `connect` shows that the check comes before the network.
TEST_F(EmailServiceTest, RecipientWithALineBreakFailsBeforeAnyConnection) {
  const Result<> sent = Service().SendVerificationEmail("jan@example.test\r\nRCPT TO:<evil@z.test>",
                                                        "tok1", kBaseURL, "en");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "failed to send email: mail address contains CR, LF or NUL");
  EXPECT_TRUE(Is(sent.error(), ErrUnsafeAddress));
  EXPECT_THAT(smtp_.Events(), IsEmpty());
}

TEST_F(EmailServiceTest, RefusedConnectionIsWrapped) {
  // Nothing listens on this port, so the connection attempt is refused at once.
  const test::ReservedPort closed;
  mail_cfg_.SMTPPort = closed.port();
  const Result<> sent = Service().SendEmail(kTo, "Subject", "<p>Body</p>");
  ASSERT_FALSE(sent);
  // Only the beginning is compared, since the port is picked at run time.
  EXPECT_THAT(sent.error().Text(), StartsWith("failed to send email: Failed to connect to "));
}

// Uses a second server instead of `smtp_`. A configured login that cannot be used is an error: the
// mail must not go out unauthenticated, which the empty list of mails confirms.
TEST_F(EmailServiceTest, ServerWithoutAuthenticationIsWrapped) {
  const test::SmtpServer open({.offer_auth = false});
  mail_cfg_.SMTPPort = open.port();
  const Result<> sent = Service().SendEmail(kTo, "Subject", "<p>Body</p>");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "failed to send email: smtp server offers no authentication");
  EXPECT_TRUE(Is(sent.error(), ErrNoAuthOffered));
  EXPECT_THAT(open.Mails(), IsEmpty());
}

}  // namespace
}  // namespace kelto::email
