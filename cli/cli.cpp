#include "cli/cli.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/exit_status.hpp"
#include "cli/flags.hpp"
#include "cli/version.hpp"
#include "client/curl_transport.hpp"
#include "client/get.hpp"
#include "client/send.hpp"
#include "server/app/start.hpp"
#include "server/ops/expiry.hpp"

namespace korvel::cli {
namespace {

const char kDefaultHost[] = "http://localhost:8080";

// What a subcommand may read besides its options.
struct Inputs {
  bool noArguments = false;
  const KeySources& keys;
};

struct Subcommand {
  OptionSet options;
  // Runs the subcommand with its parsed options; returns the exit status.
  int (*action)(const ParsedOptions& options, std::ostream& out, bool outIsTerminal,
                std::ostream& err, const Inputs& inputs);
};

int RunServer(const ParsedOptions& options, std::ostream& out, bool, std::ostream&, const Inputs&) {
  // Read here, once: below the front end the interval is a parameter like any other.
  const auto sweepInterval = server::SweepIntervalOf(std::getenv("KORVEL_SWEEP_INTERVAL"));
  return server::Start(options["config"], sweepInterval, out);
}

// A private CA for the client, named the way OpenSSL's tools name it. Read here, once: the
// library as built by the distribution would look only in its own bundle.
client::CurlTransport MakeTransport() {
  const char* caFile = std::getenv("SSL_CERT_FILE");
  return client::CurlTransport({}, client::ProcessEnv, {}, caFile != nullptr ? caFile : "");
}

// Colour codes are left out for a user who has set NO_COLOR to anything.
client::ProgressStyle ChosenProgressStyle() {
  const char* noColour = std::getenv("NO_COLOR");
  return noColour != nullptr && noColour[0] != '\0' ? client::ProgressStyle::kPlain
                                                    : client::ProgressStyle::kColour;
}

int RunSend(const ParsedOptions& options, std::ostream& out, bool, std::ostream& err,
            const Inputs&) {
  if (options["file"].empty()) {
    out << "Error: -file is required\n";
    return base::kExitFailure;
  }
  const client::SendRequest request{.files = options.All("file"), .text = {}, .expire = {}};
  client::CurlTransport transport = MakeTransport();
  return client::Send(options["host"], request, out, err, transport, ChosenProgressStyle());
}

int RunGet(const ParsedOptions& options, std::ostream& out, bool outIsTerminal, std::ostream& err,
           const Inputs& inputs) {
  const auto target = ResolveGetTarget(options, inputs.noArguments, inputs.keys);
  if (!target) {
    out << target.error() << "\n";
    return base::kExitFailure;
  }
  // A file-size limit must fail the write with a message, not end the process mid-download.
  std::signal(SIGXFSZ, SIG_IGN);
  client::CurlTransport transport = MakeTransport();
  return client::Get(target->host, target->id, target->key, out, outIsTerminal, err, transport, ".",
                     ChosenProgressStyle());
}

const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> subcommands = {
      {{"server", {{"config", "korvel.json", "Path to configuration file"}}}, RunServer},
      {{"send",
        {{"file", "", "File path to send (repeat it for several)", OptionKind::kRepeated},
         {"host", kDefaultHost, "Korvel Server URL"}}},
       RunSend},
      {{"get",
        {{"id", "", "File ID"},
         {"key", "", "Decryption Key"},
         {"host", kDefaultHost, "Korvel Server URL"}}},
       RunGet},
  };
  return subcommands;
}

}  // namespace

void printHelp(std::ostream& out) {
  out << "Korvel - Zero Knowledge Dead Drop\n"
         "Usage:\n"
         "  korvel server [-config path/to/korvel.json]\n"
         "  korvel send -file <path> [-host http://...]\n"
         "  korvel get -id <ID> -key <KEY> [-host http://...]\n";
}

int RunGuarded(const std::function<int()>& command, std::ostream& err) {
  try {
    return command();
  } catch (const std::exception& error) {
    err << "Internal error: " << error.what() << "\n";
  } catch (...) {
    err << "Internal error: unknown exception\n";
  }
  err.flush();
  return base::kExitUsage;
}

int Run(std::span<char*> args, std::ostream& out, std::ostream& err, bool outIsTerminal,
        const KeySources& keys) {
  if (args.size() < 2) {
    printHelp(out);
    return base::kExitFailure;
  }
  std::string name = args[1];
  if (name == "--version" || name == "version") {
    out << VersionLine() << "\n";
    return base::kExitSuccess;
  }
  for (const Subcommand& subcommand : Subcommands()) {
    if (subcommand.options.name != name) continue;
    std::vector<std::string> rest(args.begin() + 2, args.end());
    ParsedOptions parsed = ParseOptions(subcommand.options, rest, err);
    switch (parsed.status) {
      case ParseStatus::kHelp:
        return base::kExitSuccess;
      case ParseStatus::kRejected:
        return base::kExitUsage;
      case ParseStatus::kOk:
        break;
    }
    return subcommand.action(parsed, out, outIsTerminal, err,
                             {.noArguments = rest.empty(), .keys = keys});
  }
  printHelp(out);
  return base::kExitFailure;
}

}  // namespace korvel::cli
