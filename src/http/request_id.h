#pragma once

#include <array>
#include <string_view>

#include "http/headers.h"
#include "util/log.h"

namespace kelto::http {

inline constexpr std::string_view kRequestIdHeader = "X-Request-ID";

// An id a client may give its request: 1 to 64 of A-Z a-z 0-9 . _ -, so that it goes into
// answers and log lines as it is and can forge neither.
bool IsValidRequestId(std::string_view id);

// The id the client gave: the X-Request-ID fields' value when they carry one valid id (fields
// that repeat it agree); empty when there is none, or several, or one that is not valid.
std::string_view ClientRequestId(const Headers& headers);

// A fresh id: 16 bytes of this thread's generator, in lower-case hex. The generator is seeded
// from the kernel's random source once per thread, so an id costs no system call and no lock.
std::array<char, 32> NewRequestId();

// The request as its log lines name it: the client's id, else a fresh one, and `client`.
log::RequestTag TagRequest(const Headers& headers, std::string_view client);

}  // namespace kelto::http
