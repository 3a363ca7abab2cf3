// Cloud listing: reads every user of the stand-in cloud (100 per page)
// through GetVornUsers, which keeps a window of pages in flight, and, in the
// same run, one page after another as the listing used to. With P pages, a
// window of W and latency L the bounds are P / W * L (windowed) and P * L
// (sequential); the two results must be equal.
//
//   listing_bench [users=10000] [latencyMs=20] [runs=3]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "data/service_data.h"
#include "cloud/objects.h"
#include "cloud/tokens.h"
#include "data/app_config.h"
#include "codec/json.h"
#include "store/store.h"
#include "log/log.h"
#include "measure.h"
#include "support/process.h"
#include "support/standin.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWindow = 8;  // the client's window, for the bound

std::map<std::string, vl::User> sequential(const vl::VornConnParams& p) {
  std::map<std::string, vl::User> items;
  for (int page = 1;; ++page) {
    vl::VornReply r = vl::DoVornHttpReq(vl::kGet, "/api/scim/Users/?" + vl::pageParams(page), std::nullopt,
                                        "application/json", p);
    if (r.StatusCode == 404 || !r.Outcome) return items;
    std::vector<vl::User> list;
    auto res = vl::validResourceResp(r.StatusCode, r.Outcome, r.Body, "User");
    if (!vl::json::Decode(res.value_or(""), list) || list.empty()) return items;
    for (vl::User& u : list) items.insert_or_assign(u.ExternalId, std::move(u));
  }
}

template <class F>
double timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int latencyMs = argc > 2 ? std::atoi(argv[2]) : 20;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

  vl::testing::TempDir dir;
  vl::testing::StandinOptions o;
  o.latencyMs = latencyMs;
  o.logBodies = false;
  vl::testing::Standin standin(o);
  standin.Seed(0, users);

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

  const int pages = (users + 99) / 100 + 1;  // the last one is the 404
  const double latency = latencyMs / 1000.0;
  const double windowBound = static_cast<double>(pages) / kWindow * latency;
  const double seqBound = pages * latency;
  std::printf("%d users, %d pages at %d ms, window %d\n", users, pages, latencyMs, kWindow);
  for (int run = 1; run <= runs; ++run) {
    vl::VornListing<vl::User> got;
    std::map<std::string, vl::User> want;
    const double cpu0 = vl::bench::CpuSeconds(RUSAGE_SELF);
    const double tw = timed([&] { got = vl::GetVornUsers(p); });
    const double cpuW = vl::bench::CpuSeconds(RUSAGE_SELF) - cpu0;
    const double ts = timed([&] { want = sequential(p); });
    bool same = got.Outcome && got.Items.size() == want.size();
    for (auto it = want.begin(); same && it != want.end(); ++it) {
      auto g = got.Items.find(it->first);
      same = g != got.Items.end() && g->second.Id == it->second.Id && g->second.UserName == it->second.UserName;
    }
    std::printf("run %d: windowed %.3f s (bound %.3f s, %.2fx; CPU %.3f s)  sequential %.3f s (bound %.3f s, "
                "%.2fx)  speed-up %.1fx  results %s\n",
                run, tw, windowBound, tw / windowBound, cpuW, ts, seqBound, ts / seqBound, ts / tw,
                same ? "equal" : "DIFFER");
    if (!same) return 1;
  }
  return 0;
}
