#include "server/start.hpp"

#include <sys/resource.h>

#include <csignal>

#include "server/config.hpp"
#include "server/expiry.hpp"
#include "server/http_listener.hpp"
#include "server/log.hpp"
#include "server/router.hpp"

namespace korvel::server {
namespace {

// A busy server needs a descriptor per connection; the soft limit is often far below the hard.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int Start(const std::string& configPath, std::ostream& out) {
  // A client that goes away must not kill the server, and a write beyond the file-size limit
  // must fail with an error rather than end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  RaiseOpenFileLimit();

  // The sweep thread and the connections use these until the process ends; never freed.
  static const Logger* const log = new Logger();
  static const Config* config = nullptr;
  config = new Config(LoadConfig(configPath, *log));

  StartExpirySweep(*config, RetentionOf(*config, *log), *log);

  out << "Korvel Daemon listening on :" << config->Port << " (Storage: " << config->StoragePath
      << ", MaxSize: " << config->MaxFileSize << " bytes)\n";
  out.flush();

  auto listener = HttpListener::Listen(
      config->Port, config->MaxFileSize,
      [](const Request& request) { return Dispatch(request, *config, *log); }, *log);
  if (!listener) {
    log->Log(listener.error());
    return 1;
  }
  (*listener)->Serve();
  log->Log("http: server stopped");
  return 1;
}

}  // namespace korvel::server
