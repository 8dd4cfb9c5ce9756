#pragma once

#include "http/handler.h"
#include "service/auth/auth_service.h"

namespace kelto::web {

// Admits a request only with a valid access token of an existing, active customer (from the
// Authorization header "Bearer <token>", else the access_token cookie) and stores the locals
// kUser and kUserID (web/locals.h). Refuses with 401 or 403 and a fixed English {"error": ...}
// otherwise.
http::Handler AuthMiddleware(const auth::AuthService& auth);

}  // namespace kelto::web
