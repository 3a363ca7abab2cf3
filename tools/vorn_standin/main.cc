// vorn-standin: a stand-in for the Vorn cloud service on a loopback port,
// for the demo, the integration tests and the benchmarks.
//
//   vorn-standin --port=8443 [--host=127.0.0.1] [--cert=F --key=F]
//                [--username=U] [--password=P] [--client-id=C]
//                [--token-lifetime=SEC] [--latency-ms=MS]
//                [--fail-rate=F] [--fail-path=REGEX] [--threads=N] [--seed=N]
//                [--seed-groups=N] [--seed-users=N] [--no-body-log]
//                [--rate-limit-every=N] [--retry-after=SEC]
//
// The password may also come from the environment (VORN_STANDIN_PASSWORD) so
// it need not show in the process list. Prints "vorn-standin listening on
// <url>" once it accepts connections; stops on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "base/strings.h"
#include "vorn_standin/standin_server.h"

namespace {

using vl::standin::Behaviour;
using vl::standin::Listener;

int usage(const std::string& why) {
  std::fprintf(stderr, "vorn-standin: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--")) return usage("unexpected argument " + a);
    size_t eq = a.find('=');
    flags[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "true" : a.substr(eq + 1);
  }
  Listener l;
  Behaviour b;
  int seedGroups = 0, seedUsers = 0;
  if (const char* pw = std::getenv("VORN_STANDIN_PASSWORD")) b.Password = pw;
  for (const auto& [k, v] : flags) {
    auto num = [&, &k = k, &v = v]() -> int64_t {
      auto n = vl::ParseInt(v);
      if (!n) {
        std::exit(usage("--" + k + " needs an integer"));
      }
      return *n;
    };
    if (k == "host") l.Host = v;
    else if (k == "port") l.Port = static_cast<int>(num());
    else if (k == "cert") l.CertFile = v;
    else if (k == "key") l.KeyFile = v;
    else if (k == "threads") l.Threads = static_cast<int>(num());
    else if (k == "seed") l.Seed = static_cast<uint64_t>(num());
    else if (k == "username") b.Username = v;
    else if (k == "password") b.Password = v;
    else if (k == "client-id") b.ClientId = v;
    else if (k == "token-lifetime") b.TokenLifetime = num();
    else if (k == "latency-ms") b.LatencyMs = num();
    else if (k == "fail-rate") b.FailRate = std::atof(v.c_str());
    else if (k == "fail-path") b.FailPath = v;
    else if (k == "no-body-log") b.LogBodies = false;
    else if (k == "rate-limit-every") b.RateLimitEvery = num();
    else if (k == "retry-after") b.RetryAfter = num();
    else if (k == "seed-groups") seedGroups = static_cast<int>(num());
    else if (k == "seed-users") seedUsers = static_cast<int>(num());
    else return usage("unknown flag --" + k);
  }
  if (l.CertFile.empty() != l.KeyFile.empty()) return usage("--cert and --key go together");
  if (b.RateLimitEvery < 0) return usage("--rate-limit-every must not be negative");

  // Signals are taken by one thread with sigwait, so none interrupts a worker.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vl::standin::StandinServer server(l, b);
  auto port = server.Bind();
  if (!port) {
    std::fprintf(stderr, "vorn-standin: %s\n", port.error().Text().c_str());
    return 1;
  }
  server.State().Seed(seedGroups, seedUsers, 0);
  std::thread serving([&] { server.Serve(); });
  std::printf("vorn-standin listening on %s://%s:%d\n", server.Https() ? "https" : "http", l.Host.c_str(), *port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  // Stop ends every connection's wait and every held answer, so the
  // workers end at once. The seeded state is left to the system: freeing
  // a large one would only delay the exit.
  serving.join();
  std::fflush(stdout);
  _exit(0);
}
