/*
 * Turns a command line into the run of one subcommand and an exit status. Run looks the name up in
 * the table built by Subcommands, parses the remaining arguments against that entry's options and
 * calls its action. The client actions first resolve a request or a drop, and only when that
 * succeeds build a CurlTransport and hand over to the client library. KORVEL_SWEEP_INTERVAL,
 * SSL_CERT_FILE and NO_COLOR are read at this level and passed down as parameters. RunGuarded
 * stands apart: it wraps a whole command and turns an escaping exception into a message and a
 * status.
 */
#include "cli/cli.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/exit_status.hpp"
#include "cli/flags.hpp"
#include "cli/send_request.hpp"
#include "cli/version.hpp"
#include "client/curl_transport.hpp"
#include "client/get.hpp"
#include "client/revoke.hpp"
#include "client/send.hpp"
#include "client/status.hpp"
#include "server/app/start.hpp"
#include "server/ops/expiry.hpp"

namespace korvel::cli {
namespace {

const char kDefaultHost[] = "http://localhost:8080";

// What a subcommand may read besides its options.
struct Inputs {
  // True when nothing followed the subcommand's name: `korvel get` sets it, `korvel get -id x`
  // does not.
  bool noArguments = false;
  // Borrowed, like readSecret: both must outlive the action's call.
  const KeySources& keys;
  const SecretReader& readSecret;
};

// A plain function pointer forces one signature on every action, so each leaves unnamed the
// parameters it has no use for.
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
  // getenv gives null for an unset variable, and a string cannot be built from null, so unset
  // becomes the empty string.
  const char* caFile = std::getenv("SSL_CERT_FILE");
  return client::CurlTransport({}, client::ProcessEnv, {}, caFile != nullptr ? caFile : "");
}

// Colour codes are left out for a user who has set NO_COLOR to anything.
client::ProgressStyle ChosenProgressStyle() {
  // An empty NO_COLOR counts as unset and keeps colour, while NO_COLOR=0 turns it off: the value
  // itself is not interpreted.
  const char* noColour = std::getenv("NO_COLOR");
  return noColour != nullptr && noColour[0] != '\0' ? client::ProgressStyle::kPlain
                                                    : client::ProgressStyle::kColour;
}

// Declared ahead because of a cycle: RunSend needs it, its definition walks Subcommands, and that
// table names RunSend.
void PrintUsageOf(std::string_view name, std::ostream& err);

int RunSend(const ParsedOptions& options, std::ostream& out, bool, std::ostream& err,
            const Inputs& inputs) {
  const auto request = MakeSendRequest(options, inputs.readSecret);
  if (!request) {
    // Two kinds of failure part here. One that is not about usage puts its line on out and returns
    // kExitFailure; a usage mistake goes to err, followed by the options of send, and returns
    // kExitUsage.
    if (!request.error().usage) {
      out << request.error().line << "\n";
      return base::kExitFailure;
    }
    err << request.error().line << "\n";
    PrintUsageOf("send", err);
    return base::kExitUsage;
  }
  client::CurlTransport transport = MakeTransport();
  return client::Send(options["host"], *request, out, err, transport, ChosenProgressStyle());
}

// Ignoring SIGXFSZ holds for the whole process and is not undone on return; a write past the limit
// then fails with EFBIG instead.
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

int RunRevoke(const ParsedOptions& options, std::ostream& out, bool, std::ostream& err,
              const Inputs& inputs) {
  const auto target = ResolveGetTarget(options, inputs.noArguments, inputs.keys);
  if (!target) {
    out << target.error() << "\n";
    return base::kExitFailure;
  }
  client::CurlTransport transport = MakeTransport();
  return client::Revoke(target->host, target->id, target->key, out, err, transport);
}

int RunStatus(const ParsedOptions& options, std::ostream& out, bool, std::ostream& err,
              const Inputs& inputs) {
  // Without needsKey a missing key is no reason to refuse, and the key is not handed to Status
  // below.
  const auto target =
      ResolveGetTarget(options, inputs.noArguments, inputs.keys, /*needsKey=*/false);
  if (!target) {
    out << target.error() << "\n";
    return base::kExitFailure;
  }
  client::CurlTransport transport = MakeTransport();
  return client::Status(target->host, target->id, out, err, transport);
}

// The options of the commands that name a drop as `get` does.
std::vector<OptionSpec> DropOptions(const char* keyHelp) {
  return {{"id", "", "File ID"}, {"key", "", keyHelp}, {"host", kDefaultHost, "Korvel Server URL"}};
}

// Built on the first call and kept until exit, so the references that Run and PrintUsageOf take
// into it stay valid.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> subcommands = {
      {{"server", {{"config", "korvel.json", "Path to configuration file"}}}, RunServer},
      {{"send",
        {{"file", "", "File path to send (repeat it for several)", OptionKind::kRepeated},
         {"text", "", "Send a text secret, typed at a hidden prompt or read from standard input",
          OptionKind::kSwitch},
         {"expire", "", "Keep the drop at most this long, e.g. 30m or 24h"},
         {"host", kDefaultHost, "Korvel Server URL"}}},
       RunSend},
      {{"get", DropOptions("Decryption Key")}, RunGet},
      {{"revoke", DropOptions("Decryption Key")}, RunRevoke},
      {{"status", DropOptions("Decryption Key (not needed)")}, RunStatus},
  };
  return subcommands;
}

// A name that is not in the table prints nothing.
void PrintUsageOf(std::string_view name, std::ostream& err) {
  for (const Subcommand& subcommand : Subcommands()) {
    if (subcommand.options.name == name) PrintUsage(subcommand.options, err);
  }
}

}  // namespace

// Written by hand, not derived from the table in Subcommands, so a changed option or command has
// to be changed in both places.
void printHelp(std::ostream& out) {
  out << "Korvel - Zero Knowledge Dead Drop\n"
         "Usage:\n"
         "  korvel server [-config path/to/korvel.json]\n"
         "  korvel send -file <path> [-file <path>...] [-expire <duration>] [-host http://...]\n"
         "  korvel send -text [-expire <duration>] [-host http://...]\n"
         "  korvel get -id <ID> -key <KEY> [-host http://...]\n"
         "  korvel revoke <LINK> | -id <ID> -key <KEY> [-host http://...]\n"
         "  korvel status <LINK> | -id <ID> [-host http://...]\n";
}

int RunGuarded(const std::function<int()>& command, std::ostream& err) {
  try {
    return command();
  } catch (const std::exception& error) {
    err << "Internal error: " << error.what() << "\n";
  } catch (...) {
    err << "Internal error: unknown exception\n";
  }
  // Both handlers fall through to here, so an exception ends with the same status as a rejected
  // option, not with kExitFailure.
  err.flush();
  return base::kExitUsage;
}

int Run(std::span<char*> args, std::ostream& out, std::ostream& err, bool outIsTerminal,
        const KeySources& keys, const SecretReader& readSecret) {
  // args[0] is the program's own name, so fewer than two entries means no subcommand was given.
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
    // The size check above keeps begin() + 2 within range: `korvel get` has two entries and leaves
    // rest empty, `korvel get -id x` leaves "-id" and "x".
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
                             {.noArguments = rest.empty(), .keys = keys, .readSecret = readSecret});
  }
  // Reached only when no entry matched, since a match returns from inside the loop.
  printHelp(out);
  return base::kExitFailure;
}

}  // namespace korvel::cli
