#include "db/handle.h"
#include "http/context.h"
#include "i18n/translations_store.h"
#include "util/json.h"
#include "web/general/general.h"

namespace kelto::web {

void InitReady(http::Router& app, db::Handle& db) {
  // The reasons are kept general: the port is public, and the database's own error is in the
  // log already.
  app.Get(
      "/ready",
      [&db](http::Context& ctx) -> Result<> {
        std::string_view reason;
        Result<db::Database*> pool = db.Get();
        if (!pool || !(*pool)->QueryRow("SELECT 1")) {
          reason = "the database does not answer";
        } else if (i18n::TransStore.Loads() == 0) {
          reason = "the translations are not loaded";
        }
        if (reason.empty()) return ctx.SendJson(Json{{"status", "ready"}});
        return ctx.Status(503).SendJson(Json{{"status", "not ready"}, {"reason", reason}});
      },
      http::Runs::kLoop);
}

}  // namespace kelto::web
