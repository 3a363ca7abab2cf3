// Sync run benchmark: a seeded slapd (users spread over groups, every group
// selected) and the stand-in cloud with a fixed latency per request. Runs a
// first sync (everything created) and an unchanged second sync (everything
// 304), and prints for each: wall time, CPU seconds of this process and of
// the stand-in (also per 1,000 requests), peak memory, the requests sent by
// kind, the connections they used and the mean time the stand-in held one,
// when the requests ran, the turn between an answer and the next request on
// its connection, and the lower bound those requests allow:
//
//   bound = L x (sequential gathering requests: token and listing pages)
//         + sum over tasks of L x max(requests of the longest batch,
//                                     requests of the task / 20)
//
// (batches of one task run at most 20 at once; each batch sends its items'
// requests one after the other). The directory read is not part of the
// bound; it is timed on its own, as is a bare listing of the cloud.
//
// For the unchanged run it also prints our CPU per cached user, its wall
// time against the listings alone, each run's own peak memory (the
// high-water mark is reset before each run) and how much the data file grew.
//
// Under callgrind, only the unchanged run is counted when instrumentation
// starts off:
//   valgrind --tool=callgrind --instr-atstart=no build/bench/sync_bench ...
//
//   sync_bench [users=10000] [groups=50] [latencyMs=2] [batchSize=500]
#include <sys/resource.h>
#include <unistd.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "data/app_config.h"
#include "store/store.h"
#include "data/sync_config.h"
#include "log/log.h"
#include "directory/objects.h"
#include "sync/engine.h"
#include "sync/batches.h"
#include "sync/run_state.h"
#include "sync/snapshot.h"
#include "cloud/objects.h"
#include "cloud/tokens.h"
#include "measure.h"
#include "support/process.h"
#include "support/slapd.h"
#include "support/standin.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Requests of one run by the part of the run that sends them.
struct RequestCounts {
  int64_t gathering = 0;  // token and listing pages, one after the other
  int64_t groups = 0;     // group creates and patches
  int64_t users = 0;      // user creates, patches and membership puts
  int64_t deletes = 0;
  int64_t total = 0;
  size_t connections = 0;  // distinct client ports: connections opened to the stand-in
  double serverSeconds = 0;  // time the stand-in spent on the requests, latency included
  // From the stand-in's answer to its next request on the same connection:
  // the client's turn (reading, processing, sending) plus the stand-in's
  // reading of the request, on both sides including waits for a CPU.
  double meanTurnMs = 0, p50TurnMs = 0, p99TurnMs = 0;
  int64_t firstStartUs = 0, lastEndUs = 0;        // of all requests
  int64_t usersStartUs = 0, usersEndUs = 0;       // of the user requests
};

RequestCounts classify(const std::vector<vl::standin::RequestRecord>& records) {
  RequestCounts c;
  for (const auto& r : records) {
    ++c.total;
    c.serverSeconds += static_cast<double>(r.DurationUs) / 1e6;
    const bool users = r.Target.starts_with("/api/scim/Users/");
    const bool groups = r.Target.starts_with("/api/scim/Groups/");
    const int64_t end = r.StartUs + r.DurationUs;
    if (c.firstStartUs == 0 || r.StartUs < c.firstStartUs) c.firstStartUs = r.StartUs;
    c.lastEndUs = std::max(c.lastEndUs, end);
    if (users && r.Method != "GET") {
      if (c.usersStartUs == 0 || r.StartUs < c.usersStartUs) c.usersStartUs = r.StartUs;
      c.usersEndUs = std::max(c.usersEndUs, end);
    }
    if (r.Method == "GET" || (!users && !groups)) {
      ++c.gathering;
    } else if (r.Method == "DELETE") {
      ++c.deletes;
    } else if (groups) {
      ++c.groups;
    } else {
      ++c.users;
    }
  }
  std::map<int, std::vector<const vl::standin::RequestRecord*>> byPort;
  for (const auto& r : records) byPort[r.RemotePort].push_back(&r);
  c.connections = byPort.size();
  std::vector<double> turns;
  for (auto& [port, rs] : byPort) {
    std::sort(rs.begin(), rs.end(), [](auto* a, auto* b) { return a->StartUs < b->StartUs; });
    for (size_t i = 1; i < rs.size(); ++i) {
      turns.push_back(static_cast<double>(rs[i]->StartUs - rs[i - 1]->StartUs - rs[i - 1]->DurationUs) / 1000.0);
    }
  }
  if (!turns.empty()) {
    std::sort(turns.begin(), turns.end());
    double sum = 0;
    for (double t : turns) sum += t;
    c.meanTurnMs = sum / static_cast<double>(turns.size());
    c.p50TurnMs = turns[turns.size() / 2];
    c.p99TurnMs = turns[turns.size() * 99 / 100];
  }
  return c;
}

// Lower bound of one task: `requests` over `items` items in batches.
double taskBound(int64_t requests, size_t items, int batchSize, double latency) {
  if (requests == 0 || items == 0) return 0;
  size_t longest = 0;
  for (size_t s : vl::cutBatches(items, batchSize)) longest = std::max(longest, s);
  const double perItem = static_cast<double>(requests) / static_cast<double>(items);
  return latency * std::max(static_cast<double>(longest) * perItem, static_cast<double>(requests) / 20.0);
}

// Resets this process's peak resident memory, so the next PeakOfRunMiB is
// the peak of what follows only (Linux 4.0 and later).
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The peak resident memory since resetPeak, in MiB (VmHWM).
double peakOfRunMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

struct RunFigures {
  double wall = 0, gather = 0, cpu = 0, standinCpu = 0, peak = 0, runPeak = 0, bound = 0;
  int64_t dataFile = 0;  // the data file's size after the run, bytes
  double firstRequest = 0, usersFrom = 0, usersTo = 0, lastAnswer = 0;  // seconds from the run's start
  RequestCounts requests;
  std::string status;
};

RunFigures runOnce(vl::testing::Standin& standin, size_t groups, size_t users, int batchSize, double latency,
                   const std::string& dataFile, bool counted) {
  standin.ClearLog();
  RunFigures f;
  resetPeak();
  const double cpu0 = vl::bench::CpuSeconds(), s0 = vl::bench::ProcessCpuSeconds(standin.pid());
  if (counted) CALLGRIND_START_INSTRUMENTATION;
  const auto t0 = Clock::now();
  vl::StartSync(vl::LoadSyncConfig());
  const auto t1 = Clock::now();
  vl::WaitForSyncRun();
  const auto t2 = Clock::now();
  if (counted) CALLGRIND_STOP_INSTRUMENTATION;
  f.wall = seconds(t0, t2);
  f.gather = seconds(t0, t1);
  f.cpu = vl::bench::CpuSeconds() - cpu0;
  f.standinCpu = vl::bench::ProcessCpuSeconds(standin.pid()) - s0;
  f.peak = vl::bench::PeakMiB();
  f.runPeak = peakOfRunMiB();
  f.dataFile = fileSize(dataFile);
  f.status = vl::Run().Snapshot().Status;
  f.requests = classify(standin.Requests());
  // The stand-in stamps requests with the same monotonic clock.
  const int64_t startUs =
      std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count();
  const auto since = [startUs](int64_t us) { return static_cast<double>(us - startUs) / 1e6; };
  f.firstRequest = since(f.requests.firstStartUs);
  f.usersFrom = since(f.requests.usersStartUs);
  f.usersTo = since(f.requests.usersEndUs);
  f.lastAnswer = since(f.requests.lastEndUs);
  f.bound = latency * static_cast<double>(f.requests.gathering) +
            taskBound(f.requests.groups, groups, batchSize, latency) +
            taskBound(f.requests.users, users, batchSize, latency);
  return f;
}

void print(const char* name, const RunFigures& f) {
  std::printf("%s: %s, wall %.3f s (gathering %.3f s), bound %.3f s, wall/bound %.2fx\n", name, f.status.c_str(),
              f.wall, f.gather, f.bound, f.bound > 0 ? f.wall / f.bound : 0.0);
  std::printf("  requests: %lld (gathering %lld, groups %lld, users %lld, deletes %lld)\n",
              static_cast<long long>(f.requests.total), static_cast<long long>(f.requests.gathering),
              static_cast<long long>(f.requests.groups), static_cast<long long>(f.requests.users),
              static_cast<long long>(f.requests.deletes));
  std::printf("  connections: %zu; mean time in the stand-in per request %.3f ms\n", f.requests.connections,
              f.requests.total > 0 ? 1000 * f.requests.serverSeconds / static_cast<double>(f.requests.total) : 0.0);
  if (f.requests.usersStartUs != 0) {
    std::printf("  timeline: first request at %.3f s, user requests %.3f..%.3f s, last answer %.3f s\n",
                f.firstRequest, f.usersFrom, f.usersTo, f.lastAnswer);
  } else {
    std::printf("  timeline: first request at %.3f s, no user requests, last answer %.3f s\n", f.firstRequest,
                f.lastAnswer);
  }
  std::printf("  turn between an answer and the next request on its connection: mean %.3f ms, median %.3f ms, "
              "99th percentile %.3f ms\n",
              f.requests.meanTurnMs, f.requests.p50TurnMs, f.requests.p99TurnMs);
  const double perK = f.requests.total > 0 ? 1000.0 / static_cast<double>(f.requests.total) : 0.0;
  std::printf("  CPU: sync %.2f s (%.3f s per 1,000 requests), stand-in %.2f s (%.3f s per 1,000); peak memory %.1f MiB "
              "(this run %.1f MiB); data file %.1f MiB\n",
              f.cpu, f.cpu * perK, f.standinCpu, f.standinCpu * perK, f.peak, f.runPeak,
              static_cast<double>(f.dataFile) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int groups = argc > 2 ? std::atoi(argv[2]) : 50;
  const int latencyMs = argc > 3 ? std::atoi(argv[3]) : 2;
  const int batchSize = argc > 4 ? std::atoi(argv[4]) : 500;
  const double latency = latencyMs / 1000.0;

  vl::testing::TempDir dir;
  std::filesystem::create_directories(dir.File("slapd"));
  vl::testing::Slapd::Options so;
  so.seed.users = users;
  so.seed.groups = groups;
  so.seed.specialCases = false;
  vl::testing::Slapd slapd(dir.File("slapd"), so);
  auto t0 = Clock::now();
  if (std::string err = slapd.Start(); !err.empty()) {
    std::fprintf(stderr, "slapd: %s\n", err.c_str());
    return 1;
  }
  std::printf("sync_bench: %d users in %d groups, latency %d ms, batch size %d (slapd seeded in %.1f s)\n", users,
              groups, latencyMs, batchSize, seconds(t0, Clock::now()));

  vl::testing::StandinOptions o;
  o.latencyMs = latencyMs;
  o.logBodies = false;
  vl::testing::Standin standin(o);

  vl::AppConfig cfg;
  cfg.AesKey = "0123456789abcdef0123456789abcdef";
  cfg.VornHost = "127.0.0.1";
  cfg.VornPort = std::to_string(standin.port());
  cfg.BatchSize = batchSize;
  cfg.LogFilePath = dir.File("logs/vornLink.log");
  vl::SetAppCfg(cfg);
  vl::SetLogLevel(vl::kInfo);
  if (!vl::InitLogger(cfg.LogFilePath, 100, 30)) return 1;
  const std::string dataFile = dir.File("vornlink.db");
  auto db = vl::DataStore::Open(dataFile);
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().Text().c_str());
    return 1;
  }
  vl::SetDB(*db);
  vl::SyncEngine engine(vl::SyncEngine::Options{});  // no browsers: nothing to push to

  vl::SyncConfig c = vl::LoadSyncConfig();
  c.VornConnParams.VornUseTLS = false;
  c.VornConnParams.Username = o.username;
  c.VornConnParams.Password = o.password;
  slapd.FillConnParams(c.ADConnParams);
  c.GroupOptions = vl::GetGroupOptionList(c);
  for (auto& opt : c.GroupOptions) opt.Selected = true;
  if (!c.Save()) return 1;

  // The directory read alone (one group search and one user search).
  t0 = Clock::now();
  const double readCpu0 = vl::bench::CpuSeconds();
  const vl::DirectorySnapshot read = vl::ReadDirectory(c);
  const double readSeconds = seconds(t0, Clock::now());
  const double readCpu = vl::bench::CpuSeconds() - readCpu0;
  const size_t selectedUsers = read.FilteredUsers(c).size();
  std::printf("directory read: %.3f s (%zu groups, %zu users, %zu in the selected groups); our CPU %.2f s\n",
              readSeconds, read.Groups.size(), read.Users.size(), selectedUsers, readCpu);

  const RunFigures first = runOnce(standin, read.Groups.size(), selectedUsers, batchSize, latency, dataFile, false);
  print("first run", first);
  const RunFigures second = runOnce(standin, read.Groups.size(), selectedUsers, batchSize, latency, dataFile, true);
  print("second run", second);

  // The listings alone, as the second run sends them.
  vl::VornConnParams p = vl::LoadSyncConfig().VornConnParams;
  t0 = Clock::now();
  auto cloudGroups = vl::GetVornGroups(p);
  auto cloudUsers = vl::GetVornUsers(p);
  const double listSeconds = seconds(t0, Clock::now());
  std::printf("listings alone: %.3f s (%zu groups, %zu users); second run = listings %.0f%%, directory read %.0f%%, "
              "rest %.0f%%\n",
              listSeconds, cloudGroups.Items.size(), cloudUsers.Items.size(), 100 * listSeconds / second.wall,
              100 * readSeconds / second.wall, 100 * (second.wall - listSeconds - readSeconds) / second.wall);
  const double grown = static_cast<double>(second.dataFile - first.dataFile);
  std::printf("unchanged run: our CPU %.1f us per cached user; wall %.2fx the listings alone; peak memory %.1f MiB "
              "(first run %.1f MiB); data file grew %.0f bytes (%.2f%% of its size)\n",
              selectedUsers > 0 ? 1e6 * second.cpu / static_cast<double>(selectedUsers) : 0.0,
              listSeconds > 0 ? second.wall / listSeconds : 0.0, second.runPeak, first.runPeak, grown,
              first.dataFile > 0 ? 100 * grown / static_cast<double>(first.dataFile) : 0.0);
  std::printf("goals: first run within 1.25x of its bound (%.2fx); unchanged run at most 20 us of our CPU per cached "
              "user, within 1.2x of the listings alone, its peak memory no higher than the first run's, its data "
              "file growth below 1%%\n",
              first.wall / first.bound);
  // The engine's stop writes a log line: it stops while the log is open.
  (void)engine.Stop(std::chrono::steady_clock::now());
  vl::CloseLogger();
  vl::SetDB(nullptr);
  return first.status == "Complete" && second.status == "Complete" ? 0 : 1;
}
