#include "server/service.hpp"

#include <utility>

#include "server/postgres_store.hpp"
#include "server/reopening_store.hpp"
#include "server/router.hpp"

namespace korvel::server {
namespace {

// Database work waits on the network, not on a device: more of it can be under way at once,
// and each connection's commits share the database's flushes.
constexpr std::size_t kDatabaseThreads = 16;

std::unique_ptr<DropStore> StoreFor(const Config& config, std::chrono::nanoseconds retention,
                                    const Logger& log) {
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

}  // namespace

Service::Service(Config config, SweepSchedule sweep, const Logger& log)
    : config_(std::move(config)),
      log_(log),
      store_(StoreFor(config_, sweep.retention, log)),
      policy_(PolicySettingsOf(config_, log), [] { return std::chrono::steady_clock::now(); }),
      pool_(config_.Database.empty() ? StoragePool::kDefaultThreads : kDatabaseThreads),
      sweep_(*store_, sweep, log) {
  if (auto* database = dynamic_cast<PostgresStore*>(store_.get())) {
    // Connected and migrated off the start-up thread: a database that is down must not keep
    // the service from listening.
    (void)pool_.Post([database, &log] {
      if (auto ready = database->Prepare(); !ready) {
        log.Log("Storage unavailable: " + ready.error().message);
      }
    });
  }
}

Service::~Service() {
  // Jobs under way still hold connections of the listener: they finish before it goes.
  lookPool_.Stop();
  pool_.Stop();
}

std::expected<std::unique_ptr<Service>, std::string> Service::Open(
    Config config, SweepSchedule sweep, const Logger& log, const ConnectionLimits& limits,
    std::unique_ptr<TlsCredentials> tls) {
  std::unique_ptr<Service> service(new Service(std::move(config), sweep, log));
  Service& self = *service;
  self.tls_ = std::move(tls);
  auto listener = HttpListener::Listen(
      self.config_.Port, self.config_.MaxFileSize,
      [&self](const Request& request) {
        return Dispatch(request, *self.store_, self.log_, &self.policy_);
      },
      self.log_, limits,
      {.pool = &self.pool_,
       .needed = NeedsStore,
       .sinkFor =
           [&self](const Request& request) {
             return UploadSinkFor(request, *self.store_, self.log_, &self.policy_);
           },
       .lookPool = &self.lookPool_,
       .look = [&self](const Request& request) { return Look(request, *self.store_, self.log_); }},
      self.tls_.get());
  if (!listener) return std::unexpected(std::move(listener.error()));
  self.listener_ = std::move(*listener);
  return service;
}

}  // namespace korvel::server
