// The settings each part of the server takes, filled from the configuration: the parts below
// never see Config, only their own small structs. Copies only (each part reads and checks its
// own values); pure and thread-safe.
#pragma once

#include "server/app/config.hpp"
#include "server/drop/upload_policy.hpp"
#include "server/http/connection_limits.hpp"
#include "server/http/tls_credentials.hpp"

namespace korvel::server {

ConnectionSettings ConnectionSettingsOf(const Config& config);

TlsSettings TlsSettingsOf(const Config& config);

AdmissionSettings AdmissionSettingsOf(const Config& config);

}  // namespace korvel::server
