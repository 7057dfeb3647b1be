// The drop service as one object: its configuration, the drop store, the expiry sweep, the HTTP
// listener (with /healthz), the metrics and the admin listener that serves them when
// config.AdminListen names an address, owned together and stopped together. Opening a directory
// store removes the unfinished uploads a killed process left, one log line each; a database
// store connects on a thread of its own, logging
// "Storage unavailable: " and the cause when it cannot, and the service starts either way.
// Start runs one for the life of the process; tests run one in-process on a port of the
// system's choosing and stop it.
//
// Open fails with the listener's text, e.g. "listen tcp :8080: bind: Address already in use",
// or the admin address's problem. Serve runs on the calling thread (and threads it starts) until
// Stop; port(), adminPort(), config(), Stop and Shutdown may be called from any other thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "server/app/config.hpp"
#include "server/core/log.hpp"
#include "server/drop/upload_policy.hpp"
#include "server/http/http_listener.hpp"
#include "server/http/tls_credentials.hpp"
#include "server/ops/expiry.hpp"
#include "server/ops/health.hpp"
#include "server/ops/metered_store.hpp"
#include "server/ops/metrics.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

class Service {
 public:
  // Starts the sweep over the store (the database at config.Database when set, else the
  // directory at config.StoragePath), then binds config.Port (empty or "0": a port chosen by the
  // system) on config.Address (empty: every interface), with `limits` on connections; with `tls`
  // the port speaks HTTPS only. `log` must outlive the service.
  static std::expected<std::unique_ptr<Service>, std::string> Open(
      Config config, SweepSchedule sweep, const Logger& log, const ConnectionLimits& limits = {},
      std::unique_ptr<TlsCredentials> tls = nullptr);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Lets storage work under way finish and stops the sweep; call Stop and let Serve return
  // first if it runs.
  ~Service();

  std::uint16_t port() const { return listener_->Port(); }
  // The admin listener's port; 0 when there is none.
  std::uint16_t adminPort() const { return admin_ ? admin_->Port() : 0; }
  const Config& config() const { return config_; }

  // Serves requests; returns only after Stop (at once if Stop came first).
  void Serve();
  // Makes Serve return; open connections are dropped.
  void Stop() { listener_->Stop(); }

  // Reads the certificate pair again for new connections (see TlsCredentials::Reload); without
  // TLS there is nothing to do. Callable from any thread.
  std::expected<void, std::string> ReloadTls() {
    return tls_ ? tls_->Reload() : std::expected<void, std::string>{};
  }

  // A clean stop: stops accepting, lets requests under way finish for up to `timeout`, then
  // makes Serve return, logging what was open at the start and what was left at the end. An
  // upload answered meanwhile is stored; one cut off at the end is discarded.
  void Shutdown(std::chrono::nanoseconds timeout);
  // True once Shutdown has begun.
  bool ShuttingDown() const { return shuttingDown_; }

 private:
  Service(Config config, SweepSchedule sweep, const Logger& log);
  // Sets the drops-stored gauge when metrics are served (a look at every drop costs otherwise).
  bool CountDrops();

  const Config config_;
  const Logger& log_;
  std::unique_ptr<DropStore> store_;
  UploadPolicy policy_;
  Metrics metrics_;
  MeteredStore metered_{*store_, metrics_};  // what requests and the sweep use
  HealthCheck health_{*store_, log_};
  // The drops there at start, counted before the sweep (which counts down from them) runs.
  const bool dropsCounted_ = CountDrops();
  std::thread preparing_;  // a database's connection and migrations, at start
  ExpirySweep sweep_;
  std::unique_ptr<TlsCredentials> tls_;  // before the listener, which uses it
  std::unique_ptr<HttpListener> listener_;
  std::unique_ptr<HttpListener> admin_;
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace korvel::server
