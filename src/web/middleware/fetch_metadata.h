#pragma once

#include <string>
#include <vector>

#include "http/handler.h"

namespace kelto::web {

// Refuses, with 403 and the catalogue's cross-site error, a request that a page of another site
// made the visitor's browser send as a navigation or a plain load (Sec-Fetch-Site "cross-site"
// with Sec-Fetch-Mode "navigate" or "no-cors"): a form that signs the visitor in to someone
// else's account, or a link that spends the visitor's session. Requests without fetch metadata
// (servers, curl, older browsers) and cross-site CORS requests, which a preflight guards, pass;
// so do the paths of `exempt` (matched like routes: any case, trailing slash ignored).
http::Handler FetchMetadataMiddleware(std::vector<std::string> exempt);

}  // namespace kelto::web
