#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto::email {

// A sender or recipient address holding CR, LF or NUL: it would end the SMTP command early
// and smuggle in one of its own. Refused before connecting.
extern const Error ErrUnsafeAddress;
// The server greeted with EHLO but offered no authentication.
extern const Error ErrNoAuthOffered;

struct SmtpMail {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string from;
  std::string to;
  std::string data;  // the whole message: header lines, an empty line, the body; CR LF line ends
};

struct SmtpOptions {
  // A slow or silent server fails the send after these instead of holding the request.
  // Connecting up to the end of the login (greeting, STARTTLS, AUTH): ample for a distant
  // server, short enough that a dead one fails fast.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // The whole session: also room for a few kilobytes of body and a server that scans them.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
  // "address:port" to connect to instead of host:port, while the host still decides TLS and
  // the certificate check; empty: host:port. Lets tests give a loopback server another name.
  std::string connect_to{};
};

// True for "localhost" and the loopback addresses 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// Sends one mail: EHLO (HELO as fallback), STARTTLS when offered with the certificate checked
// against the host, and always AUTH PLAIN with an empty authorisation identity when EHLO was
// answered. Credentials travel only over TLS or to a loopback host, so any other host must
// offer STARTTLS. The message is dot-stuffed on the way. The password is never logged.
Result<> SendMail(const SmtpMail& mail, const SmtpOptions& options = {});

}  // namespace kelto::email
