#include "service/email/smtp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "util/curl.h"

namespace kelto::email {

const Error ErrUnsafeAddress("mail address contains CR, LF or NUL");
const Error ErrNoAuthOffered("smtp server offers no authentication");

namespace {

// Bounds the wait for each reply, also the QUIT after a delivered mail, which the total limit
// no longer covers.
constexpr long kReplyTimeoutSeconds = 10;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool SafeAddress(std::string_view address) {
  return address.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string ServerURL(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("smtp://[{}]:{}", host, port);
  return fmt::format("smtp://{}:{}", host, port);
}

// What one session has uploaded and seen of the dialogue.
struct Exchange {
  std::string_view data;
  size_t sent = 0;
  bool sent_auth = false;
  bool sent_helo = false;
  bool refused_no_auth = false;
};

size_t ReadMessage(char* buffer, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t n = std::min(size * count, exchange.data.size() - exchange.sent);
  std::memcpy(buffer, exchange.data.data() + exchange.sent, n);
  exchange.sent += n;
  return n;
}

// curl reports every command it sends here; only the verb is looked at, never the arguments.
int WatchCommands(CURL*, curl_infotype type, char* text, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(text, size);
  exchange.sent_auth |= line.starts_with("AUTH ");
  exchange.sent_helo |= line.starts_with("HELO ");
  return 0;
}

// Runs after greeting, STARTTLS and login and before MAIL FROM. curl goes on without logging
// in when the server offers no AUTH; stop it here so that nothing is sent unauthenticated.
int RequireLogin(void* user, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.sent_auth || exchange.sent_helo) return CURL_PREREQFUNC_OK;
  exchange.refused_no_auth = true;
  return CURL_PREREQFUNC_ABORT;
}

// One SMTP session for one mail: the handle and everything it points to.
class Session {
 public:
  Session(const SmtpMail& mail, const SmtpOptions& options) : exchange_{.data = mail.data} {
    setServer(mail, options);
    setLogin(mail);
    setMessage(mail);
  }

  Result<> Run() {
    if (curl_.get() == nullptr) return Fail("cannot start an smtp session");
    if (const CURLcode setup = curl_.Setup(); setup != CURLE_OK) {
      return Fail(curl_easy_strerror(setup));
    }
    const CURLcode done = curl_.Perform();
    if (done != CURLE_OK) dropConnection();
    if (exchange_.refused_no_auth) return Fail(ErrNoAuthOffered);
    if (done != CURLE_OK) return Fail(curl_.ErrorText(done));
    return {};
  }

 private:
  void setServer(const SmtpMail& mail, const SmtpOptions& options) {
    curl_.set(CURLOPT_URL, ServerURL(mail.host, mail.port).c_str());
    curl_.set(CURLOPT_PROTOCOLS_STR, "smtp");
    if (!options.connect_to.empty()) {
      connect_to_.reset(curl_slist_append(nullptr, ("::" + options.connect_to).c_str()));
      curl_.set(CURLOPT_CONNECT_TO, connect_to_.get());
    }
    curl_.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_.set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl_.set(CURLOPT_SERVER_RESPONSE_TIMEOUT, kReplyTimeoutSeconds);
  }

  void setLogin(const SmtpMail& mail) {
    // Plain text only to this machine, where nobody can listen in on the credentials.
    curl_.set(CURLOPT_USE_SSL, IsLoopbackHost(mail.host) ? CURLUSESSL_TRY : CURLUSESSL_ALL);
    curl_.set(CURLOPT_SSL_VERIFYPEER, 1L);
    curl_.set(CURLOPT_SSL_VERIFYHOST, 2L);
    curl_.set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_.set(CURLOPT_USERNAME, mail.user.c_str());
    curl_.set(CURLOPT_PASSWORD, mail.password.c_str());
    // Verbose only feeds WatchCommands; nothing is printed.
    curl_.set(CURLOPT_VERBOSE, 1L);
    curl_.set(CURLOPT_DEBUGFUNCTION, WatchCommands);
    curl_.set(CURLOPT_DEBUGDATA, &exchange_);
    curl_.set(CURLOPT_PREREQFUNCTION, RequireLogin);
    curl_.set(CURLOPT_PREREQDATA, &exchange_);
  }

  void setMessage(const SmtpMail& mail) {
    recipients_.reset(curl_slist_append(nullptr, mail.to.c_str()));
    curl_.set(CURLOPT_MAIL_FROM, mail.from.c_str());
    curl_.set(CURLOPT_MAIL_RCPT, recipients_.get());
    curl_.set(CURLOPT_UPLOAD, 1L);
    curl_.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.data.size()));
    curl_.set(CURLOPT_READFUNCTION, ReadMessage);
    curl_.set(CURLOPT_READDATA, &exchange_);
  }

  // A failed session ends without QUIT: a server that stopped answering would hold the
  // request for one more reply time-out.
  void dropConnection() {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl_.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD) {
      ::shutdown(socket, SHUT_RDWR);
    }
  }

  CurlEasy curl_;
  Exchange exchange_;
  CurlSlistPtr recipients_;
  CurlSlistPtr connect_to_;
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoringCase(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<> SendMail(const SmtpMail& mail, const SmtpOptions& options) {
  if (!SafeAddress(mail.from) || !SafeAddress(mail.to)) return Fail(ErrUnsafeAddress);
  if (mail.port < 1 || mail.port > 65535) return Fail("invalid smtp port");
  InitCurlOnce();
  Session session(mail, options);
  return session.Run();
}

}  // namespace kelto::email
