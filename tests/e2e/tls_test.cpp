// The server speaking HTTPS with a certificate from a private authority, through the real
// binaries: `send` and `get` trusting that authority by SSL_CERT_FILE, a certificate for
// another name refused, a pair the server cannot use ending it at start, and SIGHUP bringing in
// a new pair while a download runs.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tls_connection.hpp"

namespace korvel::testing {
namespace {

// Requests that end their connection, so that reading to the end reads one answer.
std::string Closing(std::string request) {
  // The new header goes in before the first blank line, so "Host: x\r\n\r\n" becomes "Host:
  // x\r\nConnection: close\r\n\r\n" and a body with the same bytes is left alone. A request
  // without a blank line makes insert throw.
  return request.insert(request.find("\r\n\r\n"), "\r\nConnection: close");
}

std::string TlsConfig(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // The port placeholder is left for whoever starts the server to fill in. The paths go into the
  // JSON unescaped, so they must hold no quotes or backslashes. The limit of 16777216 bytes (16
  // MiB) leaves room for the largest body sent here, 12 MiB.
  return R"({"port":"@PORT@","storage_path":"uploads","max_file_size":16777216,)"
         R"("retention":"1h","tls_cert":")" +
         cert.string() + R"(","tls_key":")" + key.string() + R"("})";
}

// Gives each test its own authority, a pair for localhost and separate directories for sender and
// receiver, so no certificate or file carries over from one test to the next.
class TlsServer : public ::testing::Test {
 protected:
  ServerProcess Serve(const CertificatePair& pair) {
    ServerSettings settings;
    settings.rawConfig = TlsConfig(pair.cert, pair.key);
    return ServerProcess(KORVEL_BINARY, std::move(settings));
  }

  // `korvel args...` trusting the test authority.
  ProcessResult Korvel(std::vector<std::string> args, const std::filesystem::path& cwd) {
    // This member hides the helper of the same name in korvel::testing; a test that wants a run
    // without SSL_CERT_FILE added has to call that one by its qualified name.
    args.insert(args.begin(), KORVEL_BINARY);
    ProcessOptions options = NoProxyIn(cwd);
    options.env.emplace_back("SSL_CERT_FILE", ca_.certificate().string());
    return RunProcess(args, options);
  }

  // The order of these members matters: the authority works in this directory, and the localhost
  // pair is issued by the authority, so each must be constructed after the one it uses.
  TempDir certs_;
  TestCa ca_{certs_.path()};
  // Both names are needed, as the round trip reaches the server once by host name and once by IP
  // address.
  CertificatePair localhost_ = ca_.Issue("localhost", "DNS:localhost,IP:127.0.0.1");
  TempDir sender_;
  TempDir receiver_;
};

TEST_F(TlsServer, SendAndGetRoundTripOverHttps) {
  ServerProcess server = Serve(localhost_);
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.process().Stdout(), "Korvel Daemon listening on :" + port +
                                           " (TLS) (Storage: uploads, MaxSize: 16777216 bytes)\n");

  const std::string contents = PseudoRandomBytes(3 << 20, 17);
  WriteFile(sender_ / "report.bin", contents);
  for (const std::string& host : {"https://localhost:" + port, "https://127.0.0.1:" + port}) {
    SCOPED_TRACE(host);
    const ProcessResult sent =
        Korvel({"send", "-file", "report.bin", "-host", host}, sender_.path());
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    const Drop drop = AnnouncedDrop(sent.out);
    const ProcessResult got =
        Korvel({"get", "-id", drop.id, "-key", drop.key, "-host", host}, receiver_.path());
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of binary data.
    EXPECT_TRUE(ReadFile(receiver_ / "downloaded_report.bin") == contents);
    // Both rounds save under the same name; with the first copy gone, the second comparison can
    // only read what the second `get` wrote.
    std::filesystem::remove(receiver_ / "downloaded_report.bin");
  }
  // Fetching a drop removes it from the server, so two sends and two gets leave nothing.
  EXPECT_TRUE(server.StoredDrops().empty());
}

TEST_F(TlsServer, ACertificateForAnotherNameIsRefused) {
  // The trusted authority signs this certificate too, so the name is the only thing left to
  // refuse.
  ServerProcess server = Serve(ca_.Issue("elsewhere", "DNS:elsewhere.test"));
  WriteFile(sender_ / "a.txt", "secret");
  const std::string host = "https://localhost:" + std::to_string(server.port());
  const ProcessResult sent = Korvel({"send", "-file", "a.txt", "-host", host}, sender_.path());
  EXPECT_EQ(sent.status, 1);
  EXPECT_TRUE(sent.out.find("\nConnection error: Post \"" + host + "/upload\": ") !=
              std::string::npos)
      << sent.out;
  EXPECT_TRUE(sent.out.ends_with(
      "no alternative certificate subject name matches target host name 'localhost'\n"))
      << sent.out;
  EXPECT_TRUE(server.StoredDrops().empty());

  // Nor does an untrusted authority's certificate pass without SSL_CERT_FILE.
  const ProcessResult untrusted =
      korvel::testing::Korvel({"send", "-file", "a.txt", "-host", host}, sender_.path());
  EXPECT_EQ(untrusted.status, 1) << untrusted.out;
  EXPECT_TRUE(
      untrusted.out.ends_with("SSL certificate problem: unable to get local issuer certificate\n"))
      << untrusted.out;
  EXPECT_TRUE(server.StoredDrops().empty());
}

TEST_F(TlsServer, APairItCannotUseEndsTheServerAtStart) {
  // Valid for the same name but with a key of its own, which is what makes the mixed pair in the
  // last case fail.
  const CertificatePair other = ca_.Issue("other", "DNS:localhost");
  const auto missing = certs_ / "missing.pem";
  struct Case {
    std::string config;
    std::string line;
  } const cases[] = {
      {R"({"port":"0","retention":"1h","tls_cert":")" + localhost_.cert.string() + R"("})",
       "TLS: \"tls_cert\" is set but \"tls_key\" is not"},
      {R"({"port":"0","retention":"1h","tls_key":")" + localhost_.key.string() + R"("})",
       "TLS: \"tls_key\" is set but \"tls_cert\" is not"},
      {TlsConfig(missing, localhost_.key),
       "TLS: cannot read the certificate file " + missing.string() + ": No such file or directory"},
      {TlsConfig(localhost_.cert, other.key),
       "TLS: the key in " + other.key.string() + " does not match the certificate"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // These runs do not go through ServerProcess, so the placeholder is filled in here. The first
    // two configurations have none and pass through unchanged.
    WriteFile(dir / "korvel.json", std::regex_replace(c.config, std::regex("@PORT@"), "0"));
    ProcessOptions options;
    options.cwd = dir.path();
    const ProcessResult result = RunProcess({KORVEL_BINARY, "server", "-config", "korvel.json"},
                                            options, std::chrono::seconds(20));
    EXPECT_EQ(result.status, 1) << c.line;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::regex_match(result.err,
                                 std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)\n")))
        << result.err;
    // Compared as plain text and not as part of the pattern above, because the file paths contain
    // characters such as '.' that mean something else in a regular expression.
    EXPECT_TRUE(result.err.ends_with(" " + c.line + "\n")) << result.err;
  }
}

TEST_F(TlsServer, SighupBringsInANewPairWhileADownloadRuns) {
  // The server is given copies under fixed names, so the files can be replaced under the paths it
  // already knows while the originals stay for comparison.
  const auto cert = certs_ / "live.pem";
  const auto key = certs_ / "live.key";
  std::filesystem::copy_file(localhost_.cert, cert);
  std::filesystem::copy_file(localhost_.key, key);
  ServerProcess server = Serve({cert, key});

  // 12 MiB fits under the 16 MiB limit and is large enough for the download to be still under way
  // when the pair changes.
  const std::string body = PseudoRandomBytes(12 << 20, 5);
  TlsConnection uploading(server.port(), ca_.certificate());
  ASSERT_TRUE(uploading.Send(Closing(UploadRequest(body))));
  const auto stored = ParseResponse(uploading.ReadToEnd());
  ASSERT_TRUE(stored && stored->status == 200);

  TlsConnection downloading(server.port(), ca_.certificate());
  // The body of the upload's answer is the id to download, which is why the status is asserted
  // first.
  ASSERT_TRUE(downloading.Send(Closing(DownloadRequest(stored->body))));
  // Reading the first bytes before any signal shows that the answer has begun under the old pair;
  // they are kept and joined to the rest at the end.
  std::string received = downloading.ReadSome();
  ASSERT_FALSE(received.empty());

  // A failed reload keeps the pair in force.
  const CertificatePair renewed = ca_.Issue("renewed", "DNS:localhost,IP:127.0.0.1");
  // Only the certificate is replaced, so the new certificate now stands beside the old key and the
  // reload has to fail.
  std::filesystem::copy_file(renewed.cert, cert, std::filesystem::copy_options::overwrite_existing);
  server.process().Signal(SIGHUP);
  // The signal is handled asynchronously; connecting before this line is logged could meet the
  // server before it has tried the reload.
  ASSERT_TRUE(server.process().WaitForOutput(
      "TLS: the key in " + key.string() +
          " does not match the certificate; keeping the pair in use\n",
      true));
  // A new connection shows which certificate is in force. It is compared with the original file,
  // since live.pem already holds the renewed one.
  EXPECT_EQ(TlsConnection(server.port(), ca_.certificate()).PeerCertificateDer(),
            CertificateDer(localhost_.cert));

  // With the matching key in place the pair is complete, and the same signal now succeeds.
  std::filesystem::copy_file(renewed.key, key, std::filesystem::copy_options::overwrite_existing);
  server.process().Signal(SIGHUP);
  ASSERT_TRUE(server.process().WaitForOutput("TLS: certificate pair reloaded\n", true));
  EXPECT_EQ(TlsConnection(server.port(), ca_.certificate()).PeerCertificateDer(),
            CertificateDer(renewed.cert));

  // The download began under the old pair and ends whole.
  EXPECT_EQ(downloading.PeerCertificateDer(), CertificateDer(localhost_.cert));
  received += downloading.ReadToEnd();
  const auto served = ParseResponse(received);
  ASSERT_TRUE(served) << received.substr(0, 200);
  EXPECT_EQ(served->status, 200);
  // Only the size is printed on failure, not the 12 MiB body.
  EXPECT_TRUE(served->body == body) << served->body.size();
  // SIGHUP ends a process that does not handle it, so the server must still be running after two
  // of them.
  EXPECT_TRUE(server.process().Running());
}

}  // namespace
}  // namespace korvel::testing
