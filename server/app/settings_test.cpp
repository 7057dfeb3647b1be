/*
 * Decodes one JSON configuration and checks the connection, TLS and admission settings made from
 * it, field by field.
 */
#include "server/app/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::server {
namespace {

// Every key reaches the field of the part that reads it: distinct values, so that two settings
// swapped on the way show.
TEST(Settings, EachPartGetsTheValuesOfItsOwnKeys) {
  // The numbers run from 1 to 8 across the keys, so a wrong value also tells which key it came
  // from.
  const DecodedConfig decoded = DecodeConfig(R"({
    "header_timeout": "1s", "idle_timeout": "2s", "max_connections": 3,
    "max_connections_per_address": 4, "shutdown_timeout": "5s",
    "tls_cert": "cert.pem", "tls_key": "key.pem",
    "min_free_space": 6, "max_storage": 7, "upload_rate": "8/m",
    "trusted_proxies": ["10.0.0.9"]})");
  // Stops here if decoding failed, since the checks below would then say nothing about the
  // copying.
  ASSERT_EQ(decoded.problem, "");
  const Config& config = decoded.config;

  const ConnectionSettings connections = ConnectionSettingsOf(config);
  // Still the text of the file: turning it into a duration is left to the part that receives it.
  EXPECT_EQ(connections.headerTimeout, "1s");
  EXPECT_EQ(connections.idleTimeout, "2s");
  EXPECT_EQ(connections.maxConnections, 3);
  EXPECT_EQ(connections.maxConnectionsPerAddress, 4);
  EXPECT_EQ(connections.shutdownTimeout, "5s");

  const TlsSettings tls = TlsSettingsOf(config);
  EXPECT_EQ(tls.certPath, "cert.pem");
  EXPECT_EQ(tls.keyPath, "key.pem");

  const AdmissionSettings admission = AdmissionSettingsOf(config);
  EXPECT_EQ(admission.minFreeSpace, 6);
  EXPECT_EQ(admission.maxStorage, 7);
  EXPECT_EQ(admission.uploadRate, "8/m");
  EXPECT_EQ(admission.trustedProxies, std::vector<std::string>{"10.0.0.9"});
}

}  // namespace
}  // namespace korvel::server
