#pragma once

#include <cstdint>

#include "http/context.h"
#include "i18n/translate.h"
#include "model/records.h"

namespace kelto::web {

// The request locals: set by the middleware, read by the handlers after it.

// Set by the access guard: the signed-in customer, as read from the database, and its id.
inline constexpr http::Local<model::UserSession> kUser{"user"};
inline constexpr http::Local<uint64_t> kUserID{"userID"};

// Set by the language step: the language chosen for the request, and its id, which the texts
// read too (so it is declared with them).
inline constexpr http::Local<view::Language> kLang{"lang"};
using i18n::kLangID;

}  // namespace kelto::web
