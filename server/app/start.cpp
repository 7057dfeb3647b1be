#include "server/app/start.hpp"

#include <sys/resource.h>

#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "server/app/config.hpp"
#include "server/app/service.hpp"
#include "server/app/settings.hpp"
#include "server/core/log.hpp"
#include "server/http/connection_limits.hpp"
#include "server/http/tls_credentials.hpp"
#include "server/ops/expiry.hpp"
#include "server/ops/signals.hpp"
#include "server/store/directory/storage_dir.hpp"
#include "server/store/postgres/database_uri.hpp"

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

// One log line either way; a failed reload leaves the pair in force.
void ReloadTls(Service& service, const Logger& log) {
  try {
    const auto reloaded = service.ReloadTls();
    log.Log(reloaded ? "TLS: certificate pair reloaded"
                     : reloaded.error() + "; keeping the pair in use");
  } catch (const std::exception& e) {
    log.Log(std::string("TLS: reload failed: ") + e.what() + "; keeping the pair in use");
  }
}

std::string ListeningAddress(const std::string& host, std::uint16_t port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

void PrintBanner(const Service& service, bool secure, std::ostream& out) {
  const Config& config = service.config();
  const std::string storage =
      config.Database.empty() ? config.StoragePath : WithoutPassword(config.Database);
  out << "Korvel Daemon listening on " << ListeningAddress(config.Address, service.port())
      << (secure ? " (TLS)" : "") << " (Storage: " << storage << ", MaxSize: " << config.MaxFileSize
      << " bytes)\n";
  out.flush();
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
  auto loaded = LoadConfig(configPath, log);
  if (!loaded) {
    log.Log(loaded.error());
    return 1;
  }
  Config config = std::move(*loaded);
  // With a database the storage directory is neither created nor used.
  if (config.Database.empty()) PrepareStorage(config.StoragePath, log);
  const SweepSchedule sweep{.retention = RetentionOf(config.Retention, log),
                            .interval = sweepInterval};
  const ConnectionSettings connections = ConnectionSettingsOf(config);
  const ConnectionLimits limits = ConnectionLimitsOf(connections, OpenFileLimit(), log);
  const auto shutdownTimeout = ShutdownTimeoutOf(connections, log);
  auto tls = TlsCredentialsOf(TlsSettingsOf(config));
  if (!tls) {
    log.Log(tls.error());
    return 1;
  }
  const bool secure = *tls != nullptr;
  // Before any thread starts, so that none but the watch's own ever takes these signals. SIGHUP
  // reloads the pair only with TLS; without it, it ends the server as it always has.
  auto signals = secure ? SignalWatch::Block({SIGTERM, SIGINT, SIGHUP})
                        : SignalWatch::Block({SIGTERM, SIGINT});
  if (!signals) {
    log.Log(signals.error());
    return 1;
  }

  auto service = Service::Open(std::move(config), sweep, log, limits, std::move(*tls));
  if (!service) {
    log.Log(service.error());
    return 1;
  }
  Service& running = **service;
  // Only once bound, so that it names the port in use and never precedes a bind error.
  PrintBanner(running, secure, out);
  (*signals)->Watch([&](int signal) {
    switch (signal) {
      case SIGTERM:
      case SIGINT:
        running.Shutdown(shutdownTimeout);
        break;
      case SIGHUP:
        ReloadTls(running, log);
        break;
      default:
        break;
    }
  });
  running.Serve();
  // The watch may still be finishing a stop: it goes before the service it acts on.
  signals->reset();
  if (running.ShuttingDown()) return 0;
  log.Log("http: server stopped");
  return 1;
}

}  // namespace korvel::server
