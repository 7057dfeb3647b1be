#include "server/service.hpp"

#include <utility>

#include "server/router.hpp"

namespace korvel::server {

Service::Service(Config config, SweepSchedule sweep, const Logger& log)
    : config_(std::move(config)), log_(log), sweep_(config_.StoragePath, sweep, log) {}

Service::~Service() = default;

std::expected<std::unique_ptr<Service>, std::string> Service::Open(Config config,
                                                                   SweepSchedule sweep,
                                                                   const Logger& log,
                                                                   const ConnectionLimits& limits) {
  std::unique_ptr<Service> service(new Service(std::move(config), sweep, log));
  Service& self = *service;
  auto listener = HttpListener::Listen(
      self.config_.Port, self.config_.MaxFileSize,
      [&self](const Request& request) { return Dispatch(request, self.config_, self.log_); },
      self.log_, limits);
  if (!listener) return std::unexpected(std::move(listener.error()));
  self.listener_ = std::move(*listener);
  return service;
}

}  // namespace korvel::server
