// One mail over SMTP to a real server on loopback, as the server sees it.
#include "service/email/smtp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/smtp_server.h"

namespace kelto::email {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::pair<std::string, std::string> kCredentials{"mailer", "s3cret pass"};

// A complete mail that the tests adapt where they need to. The host is a loopback address, which
// is what allows the login to go out without TLS.
SmtpMail MailTo(int port) {
  return SmtpMail{.host = "127.0.0.1",
                  .port = port,
                  .user = kCredentials.first,
                  .password = kCredentials.second,
                  .from = "noreply@shop.test",
                  .to = "jan@example.test",
                  .data = "Subject: Hello\r\n\r\n<p>Hello</p>\r\n"};
}

// The list of events is exact, so a second login or an extra recipient would fail the test. The
// data has no To header, so the recipient can only come from the envelope field.
TEST(SendMail, LogsInWithPlainAndDeliversToTheEnvelopeRecipient) {
  test::SmtpServer server({.credentials = kCredentials});
  const SmtpMail mail = MailTo(server.port());
  const Result<> sent = SendMail(mail);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_THAT(server.Events(),
              ElementsAre("connect 127.0.0.1", StartsWith("ehlo "), "auth PLAIN mailer",
                          "mail noreply@shop.test", "rcpt jan@example.test", StartsWith("data ")));
  EXPECT_THAT(server.Mails(), ElementsAre(mail.data));
}

TEST(SendMail, WrongPasswordIsRefusedAndNothingIsSent) {
  test::SmtpServer server({.credentials = kCredentials});
  SmtpMail mail = MailTo(server.port());
  mail.password = "wrong";
  const Result<> sent = SendMail(mail);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "Login denied");
  // The login comes before the envelope, so a refused one must leave no `mail ` event behind.
  EXPECT_THAT(server.Events(), Not(Contains(StartsWith("mail "))));
  EXPECT_THAT(server.Mails(), IsEmpty());
}

// Empty credentials do not mean that the login is skipped: the event ends in a space because the
// user name after it is empty.
TEST(SendMail, LogsInEvenWithEmptyCredentials) {
  test::SmtpServer server({.credentials = std::pair<std::string, std::string>("", "")});
  SmtpMail mail = MailTo(server.port());
  mail.user.clear();
  mail.password.clear();
  const Result<> sent = SendMail(mail);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_THAT(server.Events(), Contains("auth PLAIN "));
}

TEST(SendMail, RefusesAServerThatOffersNoAuthentication) {
  test::SmtpServer server({.offer_auth = false});
  const Result<> sent = SendMail(MailTo(server.port()));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), ErrNoAuthOffered)) << sent.error().Text();
  // The reply to EHLO tells the client which logins are offered, so the session has to end right
  // after it.
  EXPECT_THAT(server.Events(), ElementsAre("connect 127.0.0.1", StartsWith("ehlo ")));
  EXPECT_THAT(server.Mails(), IsEmpty());
}

// A host that is not a loopback name gets no credentials without TLS, even when the
// connection in fact goes to this machine.
TEST(SendMail, OtherHostsGetNoCredentialsWithoutTls) {
  test::SmtpServer server;
  SmtpMail mail = MailTo(server.port());
  mail.host = "mail.shop.test";
  // `connect_to` redirects only the connection, while `mail.host` remains the name that is judged.
  // The decision must therefore rest on the configured host and not on the address reached.
  const Result<> sent =
      SendMail(mail, {.connect_to = "127.0.0.1:" + std::to_string(server.port())});
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Text(), HasSubstr("STARTTLS"));
  EXPECT_THAT(server.Events(), ElementsAre("connect 127.0.0.1", StartsWith("ehlo ")));
}

// STARTTLS is taken when offered, and a certificate nobody vouches for ends the session
// before the credentials.
TEST(SendMail, UsesStartTlsWhenOfferedAndChecksTheCertificate) {
  test::SmtpServer server({.starttls = true});
  const Result<> sent = SendMail(MailTo(server.port()));
  ASSERT_FALSE(sent);
  // Asks for the certificate as the cause, so that a failure for some other reason does not pass.
  EXPECT_THAT(sent.error().Text(), HasSubstr("certificate"));
  EXPECT_THAT(server.Events(), Not(Contains(StartsWith("auth "))));
  EXPECT_THAT(server.Mails(), IsEmpty());
}

TEST(SendMail, LinesStartingWithADotArriveIntact) {
  test::SmtpServer server;
  SmtpMail mail = MailTo(server.port());
  // A line with a single dot ends the data in SMTP, so the sender doubles each leading dot and the
  // server takes one away. `.second` travels as `..second` and the lone dot as two; without the
  // doubling the message would end there and lose `..third` and `last`.
  mail.data = "Subject: Dots\r\n\r\nfirst\r\n.second\r\n.\r\n..third\r\nlast\r\n";
  const Result<> sent = SendMail(mail);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_THAT(server.Mails(), ElementsAre(mail.data));
}

TEST(SendMail, AddressesWithLineBreaksAreRefusedBeforeConnecting) {
  test::SmtpServer server;
  // Covers CR LF, a lone LF, a trailing CR and a NUL. The length 24 is 11 + 1 + 12 characters;
  // without it the string would stop at the NUL and be a valid address.
  const std::string injected[] = {
      "evil@z.test>\r\nRCPT TO:<other@z.test",
      "evil@z.test\nDATA",
      "evil@z.test\r",
      std::string("evil@z.test\0other@z.test", 24),
  };
  for (const std::string& address : injected) {
    // Sender and recipient each go into an SMTP command of their own, so both need the check.
    for (const bool as_sender : {false, true}) {
      SmtpMail mail = MailTo(server.port());
      (as_sender ? mail.from : mail.to) = address;
      const Result<> sent = SendMail(mail);
      ASSERT_FALSE(sent);
      EXPECT_TRUE(Is(sent.error(), ErrUnsafeAddress)) << sent.error().Text();
    }
  }
  // Looks back on all eight attempts: a connection by any one of them would have left an event.
  EXPECT_THAT(server.Events(), IsEmpty());
}

// The send of `mail` fails well within the ten seconds a server may take per reply, with time
// limits of one second; `unstick` lets it go when it has none.
template <typename Unstick>
void ExpectFailureInTime(const SmtpMail& mail, const SmtpOptions& options, Unstick unstick) {
  // Sends on another thread so that the wait can be given up. Five seconds lie between the limit
  // of one second and the ten per reply, so a result in time is due to the client's limit.
  auto sending = std::async(std::launch::async, [&] { return SendMail(mail, options); });
  const bool in_time = sending.wait_for(5s) == std::future_status::ready;
  // Has to come after `in_time` is taken and before get(), which would otherwise block for as long
  // as the send hangs.
  unstick();
  EXPECT_TRUE(in_time);
  EXPECT_FALSE(sending.get());
}

// The kernel completes the connection but no greeting ever comes.
TEST(SendMail, SilentServerFailsWithinTheConnectTimeLimit) {
  auto silent = std::make_unique<test::ReservedPort>();
  ASSERT_TRUE(silent->Listen());
  // Only the connect limit is short enough to act within five seconds, so it must also cover the
  // wait for the greeting.
  ExpectFailureInTime(MailTo(silent->port()), {.connect_timeout = 1s, .total_timeout = 60s},
                      [&] { silent.reset(); });
}

TEST(SendMail, ServerThatHangsAfterTheMessageFailsWithinTheTotalTimeLimit) {
  auto hanging = std::make_unique<test::SmtpServer>(test::SmtpServer::Options{.stall = true});
  // The limits are the other way round here, so only the total one can act in time. The `stall`
  // event proves that the send got as far as the hang, and it has to be read before the server is
  // destroyed.
  ExpectFailureInTime(MailTo(hanging->port()), {.connect_timeout = 60s, .total_timeout = 1s}, [&] {
    EXPECT_THAT(hanging->Events(), Contains("stall"));
    hanging.reset();
  });
}

TEST(IsLoopbackHost, NamesAndAddressesOfThisMachineOnly) {
  for (const std::string_view host :
       {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const std::string_view host : {"mail.shop.test", "localhost.shop.test", "128.0.0.1",
                                      "0.0.0.0", "10.0.0.1", "::", "::2", "127.0.0.1.nip.io", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace kelto::email
