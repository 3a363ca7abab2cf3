// Sync run benchmark at any size: a seeded slapd (users spread over groups,
// every group selected) and the stand-in cloud with a fixed latency per
// request. One run measures these phases, one after the other:
//
//   directory read  the engine's read alone, against ldapsearch sending the
//                   same two paged searches (its LDIF output is the "raw
//                   directory data");
//   first run       everything created;
//   unchanged run   everything answered from the cache;
//   N% changed      for each N given, that share of the users gets a new
//                   phone number through ldapmodify before the run.
//
// For each phase it prints the wall time against its bound, our CPU per
// object (and per 1,000 requests), the phase's own peak memory (the
// high-water mark is reset before each phase) with its excess per user over
// the raw directory data, the data file's size and growth, and the time of a
// store rewrite made after the phase. After each run the cloud's listing must
// equal the directory (external ids, names, mail, phone, state, groups); a
// difference fails the bench. A summary table ends the output.
//
// A run's bound:
//
//   bound = gathering + sum over tasks of L x max(requests of the longest
//                                                 batch, requests / 20)
//
// where gathering is L x (token and listing requests) for the first run (an
// empty cloud: one page each) and the listings alone, timed just before the
// run, for the others; batches of one task run at most 20 at once and each
// batch sends its items' requests one after the other.
//
// Under callgrind, only one run is counted when instrumentation starts off
// (the unchanged run; SYNC_BENCH_COUNT=first counts the first run instead):
//   valgrind --tool=callgrind --instr-atstart=no build/bench/sync_bench ...
//
//   sync_bench [users=10000] [groups=50] [latencyMs=2] [batchSize=500]
//              [changedPercents=10,1] [budgetMinutes=20]
//
// The whole bench stops (the stand-in and slapd killed by pid, exit status
// 3) when it runs past its budget. Above 200,000 users the stand-in's
// request log is not fetched (too big to decode): request counts come from
// its counter, and the cloud is compared to the directory after the last
// phase only.
#include <sys/resource.h>
#include <unistd.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/service_data.h"
#include "data/app_config.h"
#include "store/store.h"
#include "data/sync_config.h"
#include "log/log.h"
#include "directory/search.h"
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

// Resets this process's peak resident memory, so the next peakOfPhaseMiB is
// the peak of what follows only (Linux 4.0 and later).
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double statusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string_view name(field);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name)) return std::atof(line.c_str() + name.size()) / 1024.0;
  }
  return 0;
}

// The peak resident memory since resetPeak (VmHWM) and the current one (VmRSS), in MiB.
double peakOfPhaseMiB() { return statusMiB("VmHWM:"); }
double residentMiB() { return statusMiB("VmRSS:"); }

// Gives what the bench itself freed back to the system, so a phase's peak
// does not start from the bench's own leftovers.
void settle() { malloc_trim(0); }

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// One phase's figures, for the lines printed as it ends and the summary.
struct Phase {
  std::string name;
  double wall = 0, bound = 0;  // bound 0: none (no latency)
  std::string boundName;
  double cpu = 0, standinCpu = 0;
  size_t objects = 0;  // users the phase handles
  int64_t requests = 0;
  double startMiB = 0;      // resident memory when the phase started
  double peakMiB = 0;       // the phase's own peak resident memory
  double aboveRawKiB = 0;   // per user: (peak - base) / users - raw directory data / users
  int64_t dataFile = 0, grown = 0;
  double rewriteSeconds = 0, rewritePeakMiB = 0;
  int64_t rewrittenSize = 0;
  std::string status = "Complete";
  bool cloudMatches = true;
  bool checked = false;
};

struct RunFigures {
  double wall = 0, gather = 0, cpu = 0, sysCpu = 0, standinCpu = 0, runPeak = 0, bound = 0;
  double firstRequest = 0, usersFrom = 0, usersTo = 0, lastAnswer = 0;  // seconds from the run's start
  RequestCounts requests;
  bool detailed = true;  // the request log was fetched
  std::string status;
};

RunFigures runOnce(const vl::ConfigFile& config, vl::testing::Standin& standin, bool detailed, bool counted) {
  standin.ClearLog();
  RunFigures f;
  f.detailed = detailed;
  resetPeak();
  const double cpu0 = vl::bench::CpuSeconds(), s0 = vl::bench::ProcessCpuSeconds(standin.pid());
  const double sys0 = vl::bench::SystemCpuSeconds();
  if (counted) CALLGRIND_START_INSTRUMENTATION;
  const auto t0 = Clock::now();
  vl::StartSync(vl::LoadSyncConfig(config));
  const auto t1 = Clock::now();
  vl::WaitForSyncRun();
  const auto t2 = Clock::now();
  if (counted) CALLGRIND_STOP_INSTRUMENTATION;
  f.wall = seconds(t0, t2);
  f.gather = seconds(t0, t1);
  f.cpu = vl::bench::CpuSeconds() - cpu0;
  f.sysCpu = vl::bench::SystemCpuSeconds() - sys0;
  f.standinCpu = vl::bench::ProcessCpuSeconds(standin.pid()) - s0;
  f.runPeak = peakOfPhaseMiB();
  f.status = vl::Run().Snapshot().Status;
  if (detailed) {
    f.requests = classify(standin.Requests());
    // The stand-in stamps requests with the same monotonic clock.
    const int64_t startUs =
        std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count();
    const auto since = [startUs](int64_t us) { return static_cast<double>(us - startUs) / 1e6; };
    f.firstRequest = since(f.requests.firstStartUs);
    f.usersFrom = since(f.requests.usersStartUs);
    f.usersTo = since(f.requests.usersEndUs);
    f.lastAnswer = since(f.requests.lastEndUs);
  } else {
    f.requests.total = standin.State(false).RequestCount;
  }
  return f;
}

void print(const char* name, const RunFigures& f) {
  std::printf("%s: %s, wall %.3f s (gathering %.3f s), bound %.3f s, wall/bound %.2fx\n", name, f.status.c_str(),
              f.wall, f.gather, f.bound, f.bound > 0 ? f.wall / f.bound : 0.0);
  if (f.detailed) {
    std::printf("  requests: %lld (gathering %lld, groups %lld, users %lld, deletes %lld)\n",
                static_cast<long long>(f.requests.total), static_cast<long long>(f.requests.gathering),
                static_cast<long long>(f.requests.groups), static_cast<long long>(f.requests.users),
                static_cast<long long>(f.requests.deletes));
    std::printf("  connections: %zu; mean time in the stand-in per request %.3f ms\n", f.requests.connections,
                f.requests.total > 0 ? 1000 * f.requests.serverSeconds / static_cast<double>(f.requests.total)
                                     : 0.0);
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
  } else {
    std::printf("  requests: %lld (request log not fetched)\n", static_cast<long long>(f.requests.total));
  }
  const double perK = f.requests.total > 0 ? 1000.0 / static_cast<double>(f.requests.total) : 0.0;
  std::printf("  CPU: sync %.2f s (%.3f s per 1,000 requests; system calls %.2f s of it), stand-in %.2f s (%.3f s "
              "per 1,000)\n",
              f.cpu, f.cpu * perK, f.sysCpu, f.standinCpu, f.standinCpu * perK);
}

// Group external ids of a user, as the cloud or the directory lists them.
std::set<std::string> groupIds(const vl::User& u) {
  std::set<std::string> out;
  if (u.Groups) {
    for (const vl::Group& g : *u.Groups) out.insert(g.ExternalId);
  }
  return out;
}

std::vector<std::string> contactValues(const vl::NullableList<vl::Contact>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const vl::Contact& c : *list) out.push_back(c.Value);
  }
  return out;
}

// Differences between the cloud's users and groups and the directory's
// selection (every group selected), at most a few of them described.
struct Comparison {
  size_t differences = 0;
  std::string firstFew;
  void note(const std::string& what) {
    if (differences++ < 5) firstFew += "    " + what + "\n";
  }
};

Comparison compareCloud(const vl::SyncConfig& c, const vl::VornListing<vl::Group>& cloudGroups,
                        const vl::VornListing<vl::User>& cloudUsers) {
  Comparison cmp;
  if (!cloudGroups.Outcome || !cloudUsers.Outcome) {
    cmp.note("listing failed");
    return cmp;
  }
  const vl::DirectorySnapshot dir = vl::ReadDirectory(c);
  if (!dir.Outcome) {
    cmp.note("directory read failed: " + dir.Outcome.error().Text());
    return cmp;
  }
  std::set<std::string> dirGroups;
  for (const vl::Group& g : dir.Groups) {
    dirGroups.insert(g.ExternalId);
    auto it = cloudGroups.Items.find(g.ExternalId);
    if (it == cloudGroups.Items.end()) {
      cmp.note("group missing in the cloud: " + g.ExternalId);
    } else if (it->second.DisplayName != g.DisplayName || it->second.Description != g.Description) {
      cmp.note("group differs: " + g.ExternalId);
    }
  }
  for (const auto& [id, g] : cloudGroups.Items) {
    if (!dirGroups.contains(id)) cmp.note("group only in the cloud: " + id);
  }
  const std::vector<vl::User> users = dir.FilteredUsers(c);
  std::set<std::string> dirUsers;
  for (const vl::User& u : users) {
    dirUsers.insert(u.ExternalId);
    auto it = cloudUsers.Items.find(u.ExternalId);
    if (it == cloudUsers.Items.end()) {
      cmp.note("user missing in the cloud: " + u.ExternalId);
      continue;
    }
    const vl::User& got = it->second;
    if (got.UserName != u.UserName || got.Active != u.Active || got.Name.GivenName != u.Name.GivenName ||
        got.Name.FamilyName != u.Name.FamilyName || contactValues(got.Emails) != contactValues(u.Emails) ||
        contactValues(got.PhoneNumbers) != contactValues(u.PhoneNumbers)) {
      cmp.note("user differs: " + u.ExternalId + " (" + u.UserName + ")");
    } else if (groupIds(got) != groupIds(u)) {
      cmp.note("user's groups differ: " + u.ExternalId);
    }
  }
  for (const auto& [id, u] : cloudUsers.Items) {
    if (!dirUsers.contains(id)) cmp.note("user only in the cloud: " + id);
  }
  return cmp;
}

// Kills the stand-in and slapd by pid and ends the process when the bench
// runs past its budget; stopped (joined) at the end otherwise.
class Watchdog {
 public:
  Watchdog(double budgetSeconds, pid_t standin, std::string slapdPidFile)
      : thread_([=](std::stop_token stop) {
          const auto deadline = Clock::now() + std::chrono::duration<double>(budgetSeconds);
          while (!stop.stop_requested()) {
            if (Clock::now() >= deadline) {
              std::fprintf(stderr, "sync_bench: stopped after its budget of %.0f minutes; the figures above are "
                                   "complete phases only\n", budgetSeconds / 60);
              std::fflush(stdout);
              kill(standin, SIGKILL);
              std::ifstream pidFile(slapdPidFile);
              if (long pid = 0; pidFile >> pid && pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
              _exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }) {}

 private:
  std::jthread thread_;
};

std::vector<int> parsePercents(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty() && std::atoi(part.c_str()) > 0) out.push_back(std::atoi(part.c_str()));
  }
  return out;
}

// ldapsearch with the engine's two queries (paged, as the engine reads);
// answers its wall time and the bytes of LDIF it printed, or -1.
std::pair<double, int64_t> ldapsearchBaseline(const vl::testing::Slapd& slapd, const vl::SyncConfig& c,
                                              const std::string& outFile) {
  double total = 0;
  int64_t bytes = 0;
  for (const vl::ADQuery& q : {vl::CreateGroupQuery(c), vl::CreateUserQuery(c)}) {
    std::vector<std::string> argv = {"/usr/bin/ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no",
                                     "-H", slapd.LdapUri(), "-D", c.ADConnParams.BindUsername,
                                     "-w", c.ADConnParams.BindPassword, "-b", c.ADConnParams.BaseDN,
                                     "-E", "pr=1000/noprompt", q.FilterString};
    argv.insert(argv.end(), q.Attributes.begin(), q.Attributes.end());
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    cmd += "> '" + outFile + "'";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return {-1, 0};
    total += seconds(t0, Clock::now());
    bytes += fileSize(outFile);
  }
  std::filesystem::remove(outFile);
  return {total, bytes};
}

// New phone numbers for `percent` of the seeded users (every k-th), applied
// with ldapmodify in chunks.
std::string changeUsers(const vl::testing::Slapd& slapd, const std::string& attr, int percent, int round) {
  const auto& users = slapd.Model().users;
  const size_t step = std::max<size_t>(1, 100 / static_cast<size_t>(percent));
  std::string ldif;
  size_t n = 0;
  for (size_t i = static_cast<size_t>(round) % step; i < users.size(); i += step) {
    if (!users[i].inBase) continue;
    ldif += "dn: " + users[i].dn + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": +1 555 " +
            std::to_string(round) + " " + std::to_string(i) + "\n\n";
    if (++n % 5000 == 0) {
      if (std::string err = slapd.Modify(ldif); !err.empty()) return err;
      ldif.clear();
    }
  }
  return ldif.empty() ? "" : slapd.Modify(ldif);
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int groups = argc > 2 ? std::atoi(argv[2]) : 50;
  const int latencyMs = argc > 3 ? std::atoi(argv[3]) : 2;
  const int batchSize = argc > 4 ? std::atoi(argv[4]) : 500;
  const std::vector<int> changedPercents = parsePercents(argc > 5 ? argv[5] : "10,1");
  const double budgetMinutes = argc > 6 ? std::atof(argv[6]) : 20;
  const double latency = latencyMs / 1000.0;
  const bool detailed = users <= 200000;
  const char* countEnv = std::getenv("SYNC_BENCH_COUNT");
  const bool countFirst = countEnv != nullptr && std::string_view(countEnv) == "first";
  const auto benchStart = Clock::now();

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
  std::printf("sync_bench: %d users in %d groups, latency %d ms, batch size %d (slapd seeded in %.1f s); "
              "budget %.0f minutes\n",
              users, groups, latencyMs, batchSize, seconds(t0, Clock::now()), budgetMinutes);

  vl::testing::StandinOptions o;
  o.latencyMs = latencyMs;
  o.logBodies = false;
  vl::testing::Standin standin(o);
  Watchdog watchdog(budgetMinutes * 60 - seconds(benchStart, Clock::now()), standin.pid(),
                    dir.File("slapd/slapd.pid"));

  vl::ServiceData data;
  vl::AppConfig cfg;
  cfg.AesKey = "0123456789abcdef0123456789abcdef";
  cfg.VornHost = "127.0.0.1";
  cfg.VornPort = std::to_string(standin.port());
  cfg.BatchSize = batchSize;
  cfg.LogFilePath = dir.File("logs/vornLink.log");
  data.config.Set(cfg);
  vl::SetLogLevel(vl::kInfo);
  if (!vl::InitLogger(cfg.LogFilePath, 100, 30)) return 1;
  const std::string dataFile = dir.File("vornlink.db");
  auto db = vl::DataStore::Open(dataFile);
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().Text().c_str());
    return 1;
  }
  data.store.Set(*db);
  vl::SyncEngine engine(vl::SyncEngine::Options{.data = &data});  // no browsers: nothing to push to

  vl::SyncConfig c = vl::LoadSyncConfig(data.config);
  c.VornConnParams.VornUseTLS = false;
  c.VornConnParams.Username = o.username;
  c.VornConnParams.Password = o.password;
  slapd.FillConnParams(c.ADConnParams);
  c.GroupOptions = vl::GetGroupOptionList(c);
  for (auto& opt : c.GroupOptions) opt.Selected = true;
  if (!c.Save(data.config)) return 1;

  std::vector<Phase> phases;
  // The directory read alone (one group search and one user search), then
  // ldapsearch with the same searches.
  settle();
  const double baseMiB = residentMiB();
  size_t selectedUsers = 0, directoryGroups = 0;
  {
    Phase p;
    p.name = "directory read";
    resetPeak();
    t0 = Clock::now();
    const double cpu0 = vl::bench::CpuSeconds();
    {
      const vl::DirectorySnapshot read = vl::ReadDirectory(c);
      p.wall = seconds(t0, Clock::now());
      p.cpu = vl::bench::CpuSeconds() - cpu0;
      p.peakMiB = peakOfPhaseMiB();
      selectedUsers = read.FilteredUsers(c).size();
      directoryGroups = read.Groups.size();
      p.objects = read.Users.size();
      std::printf("directory read: %.3f s (%zu groups, %zu users, %zu in the selected groups); our CPU %.2f s\n",
                  p.wall, read.Groups.size(), read.Users.size(), selectedUsers, p.cpu);
    }
    phases.push_back(p);
  }
  const auto [ldapsearchSeconds, rawBytes] = ldapsearchBaseline(slapd, c, dir.File("ldapsearch.ldif"));
  if (ldapsearchSeconds < 0) {
    std::fprintf(stderr, "ldapsearch failed\n");
    return 1;
  }
  const double rawPerUser = static_cast<double>(rawBytes) / static_cast<double>(std::max<size_t>(1, selectedUsers));
  phases[0].bound = ldapsearchSeconds;
  phases[0].boundName = "ldapsearch";
  const auto aboveRaw = [&](double peak) {
    return ((peak - baseMiB) * 1024.0 * 1024.0 / static_cast<double>(std::max<size_t>(1, selectedUsers)) -
            rawPerUser) / 1024.0;
  };
  phases[0].aboveRawKiB = aboveRaw(phases[0].peakMiB);
  std::printf("  ldapsearch, same searches: %.3f s, %.1f MiB of LDIF (%.0f bytes per user); our peak memory %.1f MiB "
              "over a base of %.1f MiB: %.2f KiB per user above the raw data\n",
              ldapsearchSeconds, mib(rawBytes), rawPerUser, phases[0].peakMiB, baseMiB, phases[0].aboveRawKiB);

  // The listings as a run sends them: the next run's gathering bound and the
  // cloud compared with the directory.
  vl::VornConnParams cloudParams = vl::LoadSyncConfig(data.config).VornConnParams;
  double listingsBefore = 0;
  bool allMatch = true, allComplete = true;

  std::vector<std::pair<std::string, int>> runs = {{"first run", 0}, {"unchanged run", 0}};
  for (int pct : changedPercents) runs.emplace_back(std::to_string(pct) + "% changed", pct);
  int round = 0;
  for (const auto& [name, pct] : runs) {
    ++round;
    if (pct > 0) {
      t0 = Clock::now();
      if (std::string err = changeUsers(slapd, c.PhoneNumberAttr(), pct, round); !err.empty()) {
        std::fprintf(stderr, "ldapmodify: %s\n", err.c_str());
        return 1;
      }
      std::printf("(%d%% of the users changed through ldapmodify in %.1f s)\n", pct, seconds(t0, Clock::now()));
    }
    settle();
    Phase p;
    p.name = name;
    p.startMiB = residentMiB();
    const int64_t sizeBefore = fileSize(dataFile);
    const bool first = phases.size() == 1;
    RunFigures f = runOnce(data.config, standin, detailed, countFirst ? first : name == "unchanged run");
    p.wall = f.wall;
    p.cpu = f.cpu;
    p.standinCpu = f.standinCpu;
    p.objects = selectedUsers;
    p.requests = f.requests.total;
    p.peakMiB = f.runPeak;
    p.aboveRawKiB = aboveRaw(p.peakMiB);
    p.status = f.status;
    p.dataFile = fileSize(dataFile);
    p.grown = p.dataFile - sizeBefore;
    if (latency > 0) {
      const double gathering = first ? latency * static_cast<double>(f.requests.gathering) : listingsBefore;
      f.bound = gathering + taskBound(f.requests.groups, directoryGroups, batchSize, latency) +
                taskBound(f.requests.users, selectedUsers, batchSize, latency);
      p.bound = detailed ? f.bound : 0;
      p.boundName = first ? "latency bound" : f.requests.total - f.requests.gathering > 0 || !detailed
                                                  ? "listings + latency bound" : "listings alone";
    }
    print(name.c_str(), f);

    // The listings alone, right after the run: the next run's gathering and
    // the state to compare.
    settle();
    t0 = Clock::now();
    auto cloudGroups = vl::GetVornGroups(cloudParams);
    auto cloudUsers = vl::GetVornUsers(cloudParams);
    listingsBefore = seconds(t0, Clock::now());
    const bool last = &name == &runs.back().first;
    if (detailed || last) {
      const Comparison cmp = compareCloud(c, cloudGroups, cloudUsers);
      p.checked = true;
      p.cloudMatches = cmp.differences == 0;
      if (!p.cloudMatches) {
        std::printf("  the cloud differs from the directory in %zu places:\n%s", cmp.differences,
                    cmp.firstFew.c_str());
      }
    }
    std::printf("  listings alone after the run: %.3f s (%zu groups, %zu users); cloud %s the directory\n",
                listingsBefore, cloudGroups.Items.size(), cloudUsers.Items.size(),
                !p.checked ? "not compared with" : p.cloudMatches ? "equals" : "DIFFERS FROM");
    cloudGroups = {};
    cloudUsers = {};
    settle();

    // A store rewrite now, timed with its own peak memory.
    resetPeak();
    t0 = Clock::now();
    if (auto st = data.store.Get()->Engine().Rewrite(); !st) {
      std::printf("  store rewrite failed: %s\n", st.error().Text().c_str());
    }
    p.rewriteSeconds = seconds(t0, Clock::now());
    p.rewritePeakMiB = peakOfPhaseMiB();
    p.rewrittenSize = fileSize(dataFile);
    std::printf("  memory: peak %.1f MiB (%.1f MiB at the start), %.2f KiB per user above the raw directory data; "
                "data file %.1f MiB, grew %lld bytes (%.2f%%); store rewrite %.3f s to %.1f MiB (peak %.1f MiB)\n",
                p.peakMiB, p.startMiB, p.aboveRawKiB, mib(p.dataFile), static_cast<long long>(p.grown),
                sizeBefore > 0 ? 100.0 * static_cast<double>(p.grown) / static_cast<double>(sizeBefore) : 100.0,
                p.rewriteSeconds, mib(p.rewrittenSize), p.rewritePeakMiB);
    allMatch = allMatch && p.cloudMatches;
    allComplete = allComplete && p.status == "Complete";
    phases.push_back(p);
  }
  // Summary
  std::printf("\nsummary: %zu users (%s), latency %d ms; machine load (1/5/15 min) at the end: ", selectedUsers,
              detailed ? "request log read" : "request log not read", latencyMs);
  {
    std::ifstream load("/proc/loadavg");
    std::string a, b, cc;
    load >> a >> b >> cc;
    std::printf("%s %s %s\n", a.c_str(), b.c_str(), cc.c_str());
  }
  std::printf("| phase | wall | bound | wall/bound | our CPU per user | CPU per 1,000 requests | peak memory | above raw "
              "data per user | data file (growth) | store rewrite | cloud = directory |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Phase& p : phases) {
    const bool run = p.name != "directory read";
    char bound[96] = "none (0 ms)";
    if (p.bound > 0) std::snprintf(bound, sizeof bound, "%.2f s (%s)", p.bound, p.boundName.c_str());
    char ratio[32] = "-";
    if (p.bound > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", p.wall / p.bound);
    char perK[32] = "-";
    if (p.requests > 0) std::snprintf(perK, sizeof perK, "%.3f s", 1000 * p.cpu / static_cast<double>(p.requests));
    char file[64] = "-";
    if (run) {
      std::snprintf(file, sizeof file, "%.1f MiB (%+.2f MiB)", mib(p.dataFile), mib(p.grown));
    }
    char rewrite[48] = "-";
    if (run) std::snprintf(rewrite, sizeof rewrite, "%.2f s", p.rewriteSeconds);
    std::printf("| %s | %.2f s | %s | %s | %.1f µs | %s | %.0f MiB | %.2f KiB | %s | %s | %s |\n", p.name.c_str(),
                p.wall, bound, ratio,
                1e6 * p.cpu / static_cast<double>(std::max<size_t>(1, p.objects)), perK, p.peakMiB, p.aboveRawKiB,
                file, rewrite, !run ? "-" : !p.checked ? "not compared" : p.cloudMatches ? "yes" : "NO");
  }
  std::printf("(raw directory data: %.1f MiB of LDIF, %.0f bytes per user; base resident memory %.1f MiB; "
              "bench %.0f s in all)\n",
              mib(rawBytes), rawPerUser, baseMiB, seconds(benchStart, Clock::now()));
  // The engine's stop writes a log line: it stops while the log is open.
  (void)engine.Stop(std::chrono::steady_clock::now());
  vl::CloseLogger();
  data.store.Set(nullptr);
  return allComplete && allMatch ? 0 : 1;
}
