#pragma once

#include "http/handler.h"

namespace kelto::web {

// Allows any origin, without credentials; answers preflight requests itself.
http::Handler CORSMiddleware();

}  // namespace kelto::web
