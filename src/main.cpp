#include <signal.h>

#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "config/load.h"
#include "http/router.h"
#include "util/log.h"
#include "version/version.h"
#include "web/error_handler.h"
#include "web/server.h"

namespace {

// Stop signals stay blocked in every thread, so that the server's signal wait alone takes them.
void BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelto;
  BlockStopSignals();

  // The process-wide objects, in the order later ones rely on.
  static const config::Config cfg = config::Load();

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const cli::Flags flags = cli::ParseFlags(args);
  if (flags.outcome == cli::Flags::Outcome::kHelp) {
    fputs(cli::Usage(argv[0]).c_str(), stderr);
    return 0;
  }
  if (flags.outcome == cli::Flags::Outcome::kInvalid) {
    fprintf(stderr, "%s\n%s", flags.error.c_str(), cli::Usage(argv[0]).c_str());
    return 2;
  }
  if (flags.version) {
    log::Print(version::String() + "\n");
    return 0;
  }

  http::Router app(web::customErrorHandler);
  web::Server server(app, cfg);
  if (Result<> setup = server.Setup(); !setup) {
    log::Print("Failed to setup server: " + setup.error().Text());
    return 1;
  }
  if (Result<> run = server.Run(); !run) {
    log::Print("Failed to start server: " + run.error().Text());
    return 1;
  }
  log::FlushOut();
  return 0;
}
