#include "server/start.hpp"

#include <sys/resource.h>

#include <csignal>
#include <utility>

#include "server/config.hpp"
#include "server/connection_limits.hpp"
#include "server/expiry.hpp"
#include "server/log.hpp"
#include "server/service.hpp"
#include "server/storage_dir.hpp"

namespace korvel::server {
namespace {

// A busy server needs a descriptor per connection; the soft limit is often far below the hard.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int Start(const std::string& configPath, std::chrono::nanoseconds sweepInterval,
          std::ostream& out) {
  // A client that goes away must not kill the server, and a write beyond the file-size limit
  // must fail with an error rather than end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  RaiseOpenFileLimit();

  const Logger log;
  Config config = LoadConfig(configPath, log);
  PrepareStorage(config.StoragePath, log);
  const SweepSchedule sweep{.retention = RetentionOf(config, log), .interval = sweepInterval};
  const ConnectionLimits limits = ConnectionLimitsOf(config, OpenFileLimit(), log);

  out << "Korvel Daemon listening on :" << config.Port << " (Storage: " << config.StoragePath
      << ", MaxSize: " << config.MaxFileSize << " bytes)\n";
  out.flush();

  auto service = Service::Open(std::move(config), sweep, log, limits);
  if (!service) {
    log.Log(service.error());
    return 1;
  }
  (*service)->Serve();
  log.Log("http: server stopped");
  return 1;
}

}  // namespace korvel::server
