#include "server/service.hpp"

#include <utility>

#include "server/router.hpp"

namespace korvel::server {

Service::Service(Config config, SweepSchedule sweep, const Logger& log)
    : config_(std::move(config)),
      log_(log),
      store_(config_.StoragePath, {.durableWrites = config_.DurableWrites}),
      policy_(PolicySettingsOf(config_, log), [] { return std::chrono::steady_clock::now(); }),
      sweep_(store_, sweep, log) {
  // A directory that cannot be looked through now is the first upload's error to report.
  (void)store_.RemoveLeftovers([this](const SweptEntry& entry) { LogSwept(entry, log_); });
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
        return Dispatch(request, self.store_, self.log_, &self.policy_);
      },
      self.log_, limits,
      {.pool = &self.pool_,
       .needed = NeedsStore,
       .sinkFor =
           [&self](const Request& request) {
             return UploadSinkFor(request, self.store_, self.log_, &self.policy_);
           },
       .lookPool = &self.lookPool_,
       .look = [&self](const Request& request) { return Look(request, self.store_, self.log_); }},
      self.tls_.get());
  if (!listener) return std::unexpected(std::move(listener.error()));
  self.listener_ = std::move(*listener);
  return service;
}

}  // namespace korvel::server
