// Cloud client throughput: creates users through postVornUser from 20
// threads against the stand-in cloud with a fixed per-request latency, then
// sends the same kind of load with wrk (20 keep-alive connections, one
// fresh user per request) in the same run. With latency L and 20 requests in
// flight the bound is 20 / L requests per second (10,000/s for 2 ms), minus
// what the stand-in itself costs on this machine.
//
//   cloud_bench [users=10000] [threads=20] [latencyMs=2] [wrkSeconds=5]
//
// Prints requests per second, CPU seconds of this process (the client, its
// logging included) and of the stand-in, and the ratios to the bound and to
// wrk. Needs `wrk` on the PATH for the comparison.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/service_data.h"
#include "data/app_config.h"
#include "codec/json.h"
#include "store/store.h"
#include "log/log.h"
#include "cloud/objects.h"
#include "cloud/tokens.h"
#include "measure.h"
#include "support/process.h"
#include "support/standin.h"

namespace {

using Clock = std::chrono::steady_clock;

vl::User makeUser(const std::string& ext) {
  vl::User u;
  u.ExternalId = ext;
  u.UserName = ext + "@bench.example.com";
  u.Active = true;
  u.Name.GivenName = "Bench";
  u.Name.FamilyName = ext;
  u.Name.Formatted = "Bench " + ext;
  u.Emails = std::vector<vl::Contact>{{u.UserName, "work", true}};
  u.PhoneNumbers = std::vector<vl::Contact>{{"+1 555 0100", "work", true}};
  return u;
}

struct Figures {
  double seconds = 0;
  double rps = 0;
  double ownCpu = 0;
  double standinCpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 20;
  const int latencyMs = argc > 3 ? std::atoi(argv[3]) : 2;
  const int wrkSeconds = argc > 4 ? std::atoi(argv[4]) : 5;

  vl::testing::TempDir dir;
  vl::testing::StandinOptions o;
  o.latencyMs = latencyMs;
  o.logBodies = false;
  vl::testing::Standin standin(o);

  vl::ServiceData data;
  auto db = vl::DataStore::Open(dir.File("bench.data"));
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().Text().c_str());
    return 1;
  }
  data.store.Set(*db);
  vl::AppConfig cfg;
  cfg.AesKey = "0123456789abcdef0123456789abcdef";
  data.config.Set(cfg);
  vl::SetLogLevel(vl::kInfo);
  if (!vl::InitLogger(dir.File("bench.log"), 100, 30)) return 1;

  vl::VornConnParams p;
  p.Protocol = "http://";
  p.Host = "127.0.0.1";
  p.Port = std::to_string(standin.port());
  p.Username = o.username;
  p.Password = o.password;
  p.ClientId = "Zq4T9kVb2LmW8xYc1NpR5sDf7GhJ3aKe6UoI0tBy";
  if (auto st = vl::AssignVornAuthToken(p); !st) {
    std::fprintf(stderr, "token: %s\n", st.error().Text().c_str());
    return 1;
  }

  std::vector<vl::User> batch;
  batch.reserve(static_cast<size_t>(users));
  for (int i = 0; i < users; ++i) batch.push_back(makeUser("c0ffee" + std::to_string(i)));

  // Our client.
  Figures ours;
  std::atomic<int> next{0}, created{0}, failed{0};
  double cpu0 = vl::bench::CpuSeconds(RUSAGE_SELF), sCpu0 = vl::bench::ProcessCpuSeconds(standin.pid());
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = next++; i < users; i = next++) {
          vl::VornReply r = vl::postVornUser(batch[static_cast<size_t>(i)], p);
          (r.StatusCode == 201 ? created : failed)++;
        }
      });
    }
  }
  ours.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ours.ownCpu = vl::bench::CpuSeconds(RUSAGE_SELF) - cpu0;
  ours.standinCpu = vl::bench::ProcessCpuSeconds(standin.pid()) - sCpu0;
  ours.rps = users / ours.seconds;
  auto state = standin.State(false);

  // The same load from wrk: 20 connections, a new user per request.
  Figures wrk;
  std::string tmpl = vl::json::Encode(makeUser("XEXTX"));
  std::string lua = R"(local n = 0
local tid = 0
local next_tid = 0
function setup(thread) thread:set("tid", next_tid); next_tid = next_tid + 1 end
function request()
  n = n + 1
  local ext = "w" .. tid .. "x" .. n
  local body = string.gsub([[)" + tmpl + R"(]], "XEXTX", ext)
  return wrk.format("POST", "/api/scim/Users/", {["Authorization"] = "Bearer )" + p.Auth.AccessToken +
                    R"(", ["Content-Type"] = "application/json"}, body)
end
)";
  vl::testing::WriteFileOrDie(dir.File("post.lua"), lua);
  double wCpu0 = vl::bench::CpuSeconds(RUSAGE_CHILDREN), wsCpu0 = vl::bench::ProcessCpuSeconds(standin.pid());
  auto w = vl::testing::Run({"wrk", "-t2", "-c" + std::to_string(threads), "-d" + std::to_string(wrkSeconds) + "s",
                             "-s", dir.File("post.lua"), standin.BaseUrl()},
                            dir.path(), std::chrono::seconds(wrkSeconds + 30));
  wrk.ownCpu = vl::bench::CpuSeconds(RUSAGE_CHILDREN) - wCpu0;
  wrk.standinCpu = vl::bench::ProcessCpuSeconds(standin.pid()) - wsCpu0;
  std::smatch m;
  if (std::regex_search(w.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) wrk.rps = std::atof(m[1].str().c_str());
  wrk.seconds = wrkSeconds;

  const double bound = threads * 1000.0 / latencyMs;
  std::printf("cloud_bench: %d users, %d threads, stand-in latency %d ms (bound %.0f req/s)\n", users, threads,
              latencyMs, bound);
  std::printf("  client: %.2f s, %.0f req/s, %d created, %d failed, max concurrent at stand-in %lld\n", ours.seconds,
              ours.rps, created.load(), failed.load(), static_cast<long long>(state.MaxConcurrent));
  std::printf("  client CPU %.2f s (%.1f us/request), stand-in CPU %.2f s\n", ours.ownCpu,
              ours.ownCpu * 1e6 / users, ours.standinCpu);
  if (wrk.rps > 0) {
    std::printf("  wrk:    %.0f req/s over %d s, wrk CPU %.2f s, stand-in CPU %.2f s\n", wrk.rps, wrkSeconds,
                wrk.ownCpu, wrk.standinCpu);
  } else {
    std::printf("  wrk:    not run (%s)\n", w.err.empty() ? w.out.c_str() : w.err.c_str());
  }
  std::printf("  ratio to bound: %.2fx", bound / ours.rps);
  if (wrk.rps > 0) std::printf(", ratio to wrk: %.2fx (wrk to bound %.2fx)", wrk.rps / ours.rps, bound / wrk.rps);
  std::printf("  (goal: within 1.2x of the bound)\n");
  vl::CloseLogger();
  data.store.Set(nullptr);
  return failed.load() == 0 ? 0 : 1;
}
