/*
 * Sorts configuration keys by the part that reads them; durations and rates go through as text,
 * such as "5s" or "8/m".
 */
#include "server/app/settings.hpp"

namespace korvel::server {

ConnectionSettings ConnectionSettingsOf(const Config& config) {
  // Designated initializers must follow the order in which the struct declares its fields, so a
  // new one goes in at its declared place.
  return {.headerTimeout = config.HeaderTimeout,
          .idleTimeout = config.IdleTimeout,
          .maxConnections = config.MaxConnections,
          .maxConnectionsPerAddress = config.MaxConnectionsPerAddress,
          .shutdownTimeout = config.ShutdownTimeout};
}

TlsSettings TlsSettingsOf(const Config& config) {
  return {.certPath = config.TlsCert, .keyPath = config.TlsKey};
}

AdmissionSettings AdmissionSettingsOf(const Config& config) {
  return {.minFreeSpace = config.MinFreeSpace,
          .maxStorage = config.MaxStorage,
          .uploadRate = config.UploadRate,
          .trustedProxies = config.TrustedProxies};
}

}  // namespace korvel::server
