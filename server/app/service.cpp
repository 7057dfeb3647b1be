/*
 * Builds the drop service, runs it and brings it down. Open checks the admin address, constructs
 * the service with its store and sweep, then binds the main listener and, when configured, the
 * admin one; a failure on the way destroys what was already built. Drop requests and the sweep
 * share the metered store, so the metrics follow both, while health checks and preparation go to
 * the store beneath it. Serve blocks until the main listener stops, and Shutdown drains that
 * listener before stopping it.
 */
#include "server/app/service.hpp"

#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "server/app/settings.hpp"
#include "server/drop/router.hpp"
#include "server/ops/admin.hpp"
#include "server/store/directory/reopening_store.hpp"
#include "server/store/postgres/postgres_store.hpp"

namespace korvel::server {
namespace {

std::unique_ptr<DropStore> StoreFor(const Config& config, std::chrono::nanoseconds retention,
                                    const Logger& log) {
  // A database wins when both are configured: StoragePath is then not looked at.
  if (!config.Database.empty()) {
    return std::make_unique<PostgresStore>(
        PostgresStoreOptions{.uri = config.Database, .retention = retention});
  }
  auto store = std::make_unique<ReopeningStore>(
      config.StoragePath, DirectoryStoreOptions{.durableWrites = config.DurableWrites});
  // A directory that cannot be looked through now is the first upload's error to report.
  (void)store->RemoveLeftovers([&log](const SweptEntry& entry) { LogSwept(entry, log); });
  return store;
}

// The admin port serves a few scrapes at a time; it needs little room and no patience.
constexpr ConnectionLimits kAdminLimits{.headerTimeout = std::chrono::seconds(10),
                                        .idleTimeout = std::chrono::seconds(30),
                                        .maxConnections = 64,
                                        .maxConnectionsPerAddress = 0};

std::string Connections(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

// "30s", "1.5s", "250ms".
std::string DurationText(std::chrono::nanoseconds duration) {
  // %g keeps six significant digits and drops trailing zeros, so the text fits easily: 0.25 s
  // gives "250ms", 90 s gives "90s".
  char text[32];
  const double seconds = std::chrono::duration<double>(duration).count();
  if (seconds < 1) {
    std::snprintf(text, sizeof text, "%gms", seconds * 1000);
  } else {
    std::snprintf(text, sizeof text, "%gs", seconds);
  }
  return text;
}

}  // namespace

// Members are built in the order the class declares them, not in the order of this list. The store
// reads config_, since the parameter has been moved from by then.
Service::Service(Config config, SweepSchedule sweep, const Logger& log)
    : config_(std::move(config)),
      log_(log),
      store_(StoreFor(config_, sweep.retention, log)),
      policy_(PolicySettingsOf(AdmissionSettingsOf(config_), log), log,
              [] { return std::chrono::steady_clock::now(); }),
      sweep_(metered_, sweep, log) {
  // The thread gets its own copy of this lambda, so it may outlive the constructor. It still uses
  // members through this, which is why the destructor joins it.
  const auto prepare = [this, &log] {
    if (auto ready = store_->Prepare(); !ready) {
      log.Log("Storage unavailable: " + ready.error().message);
      return;
    }
    // Reached only once the store is ready; after a failed Prepare the probes of an earlier run
    // stay where they are.
    health_.RemoveLeftovers();
  };
  // A database is connected and migrated off the start-up thread: one that is down must not
  // keep the service from listening. A directory is ready at once, and rid of an earlier run's
  // probes before the first request.
  if (config_.Database.empty()) {
    prepare();
  } else {
    preparing_ = std::thread(prepare);
  }
}

// Returns false both when there is no admin address and when the count fails; in either case the
// gauge is not set here.
bool Service::CountDrops() {
  if (config_.AdminListen.empty()) return false;
  const auto count = store_->Count();
  if (count) metrics_.SetDropsStored(static_cast<std::int64_t>(*count));
  return count.has_value();
}

Service::~Service() {
  // The thread uses store_ and health_, which are destroyed after this body, and destroying a
  // std::thread that is still joinable would end the process. With a directory there is no thread
  // to join.
  if (preparing_.joinable()) preparing_.join();
}

std::expected<std::unique_ptr<Service>, std::string> Service::Open(
    Config config, SweepSchedule sweep, const Logger& log, const ConnectionLimits& limits,
    std::unique_ptr<TlsCredentials> tls) {
  std::optional<AdminAddress> adminAddress;
  // Parsed before the service exists, so a bad address fails without opening storage or starting
  // the sweep.
  if (!config.AdminListen.empty()) {
    auto parsed = ParseAdminAddress(config.AdminListen);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    adminAddress = std::move(*parsed);
  }
  // The constructor is private, which rules out make_unique. From here config is moved from; use
  // self.config_.
  std::unique_ptr<Service> service(new Service(std::move(config), sweep, log));
  // The handlers below keep this reference. It stays good when the pointer is handed to the
  // caller, because the object itself does not move.
  Service& self = *service;
  self.tls_ = std::move(tls);
  const ServerTerms terms{.maxFileSize = self.config_.MaxFileSize, .retention = sweep.retention};
  auto listener = HttpListener::ListenOn(
      self.config_.Address, self.config_.Port, self.config_.MaxFileSize,
      [&self, terms](const Request& request) {
        // Answered ahead of Dispatch, so a health check passes neither the upload policy nor the
        // metered store.
        if (IsHealthRequest(request)) return self.health_.Answer(request);
        return Dispatch(request, self.metered_, self.log_, &self.policy_, terms);
      },
      self.log_, limits,
      [&self, terms](const Request& request) {
        return UploadSinkFor(request, self.metered_, self.log_, &self.policy_, terms);
      },
      &self.metrics_, self.tls_.get());
  if (!listener) return std::unexpected(std::move(listener.error()));
  self.listener_ = std::move(*listener);
  if (adminAddress) {
    auto admin = HttpListener::ListenOn(
        adminAddress->host, adminAddress->port, 0,
        [&self](const Request& request) { return AdminAnswer(request, self.metrics_); }, self.log_,
        kAdminLimits);
    if (!admin) return std::unexpected(std::move(admin.error()));
    self.admin_ = std::move(*admin);
    const std::string& host = adminAddress->host;
    // A host with a colon is an IPv6 address and needs brackets before the port: "::1" shows as
    // "[::1]:9090". The port comes from the listener, so a requested 0 shows as the port really
    // bound.
    self.log_.Log("Metrics listening on " +
                  (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                  std::to_string(self.admin_->Port()) + " at /metrics");
  }
  return service;
}

void Service::Serve() {
  std::thread admin;
  // Stop reaches only the main listener. The admin one runs beside it and is stopped and joined
  // here once the main one has returned.
  if (admin_) admin = std::thread([this] { admin_->Serve(); });
  listener_->Serve();
  if (admin_) {
    admin_->Stop();
    admin.join();
  }
}

void Service::Shutdown(std::chrono::nanoseconds timeout) {
  // Set before the drain, so that a caller whose Serve returns because of this shutdown already
  // sees it.
  shuttingDown_ = true;
  const std::size_t open = listener_->OpenConnections();
  if (open == 0) {
    log_.Log("Shutting down: no connections open");
  } else {
    log_.Log("Shutting down: " + Connections(open) + " open, waiting up to " +
             DurationText(timeout) + " for them to finish");
  }
  // Runs even when no connection was counted above. With 3 open, 1 left and a timeout of 1.5 s,
  // the next line logged ends in "1 connection still open after 1.5s, closing it".
  const std::size_t left = listener_->Drain(timeout);
  if (left > 0) {
    log_.Log("Shutting down: " + Connections(left) + " still open after " + DurationText(timeout) +
             ", closing " + (left == 1 ? "it" : "them"));
  } else if (open > 0) {
    log_.Log("Shutting down: all connections finished");
  }
  Stop();
}

}  // namespace korvel::server
