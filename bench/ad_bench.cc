// Directory read: GetGroupAndUserList (the group search, the user search,
// records and membership) against a private slapd seeded with `users` users
// in `groups` groups, and, in the same run, `ldapsearch -E pr=500/noprompt`
// fetching the same two searches to /dev/null.
//
//   ad_bench [users=100000] [groups=200] [runs=3] [groups-per-user=0] [--no-before]
//
// Each run reads the directory twice beside ldapsearch: with
// GetGroupAndUserList and with the copying membership pass it replaced
// (tests/support/copying_link.h), whose memory grows with the square of the
// memberships per user; --no-before leaves the latter out.
//
// groups-per-user 0 seeds the usual layout (each user in one group, every
// fifth in two); k > 0 puts every user in k groups, the case where the
// memory per membership shows.
//
// Prints the best wall time of each, their ratio, the peak memory the read
// adds to the process (measured in a forked child: peak RSS minus the RSS
// before the call), the raw attribute data of both answers (DNs, attribute
// names and values) and the memory per user above that raw data.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data/sync_config.h"
#include "log/log.h"
#include "directory/objects.h"
#include "support/copying_link.h"
#include "support/process.h"
#include "support/slapd.h"

namespace {

using Clock = std::chrono::steady_clock;
using vl::testing::Slapd;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

vl::SyncConfig Config(const Slapd& d) {
  vl::SyncConfig c;
  for (auto [list, key] : vl::MappingOptionLists(c))
    *list = vl::DefaultOptions(key);
  vl::ADConnParams& p = c.ADConnParams;
  p.Host = "127.0.0.1";
  p.Port = std::to_string(d.LdapPort());
  p.ADEncryptions = {{"none", vl::ADNoEncryption}, {"tls", vl::ADTLSEncryption}, {"ssl", vl::ADSSLEncryption}};
  p.ADEncryptions["none"].Selected = true;
  p.BindUsername = Slapd::BindDN();
  p.BindPassword = Slapd::BindPassword();
  p.BaseDN = Slapd::BaseDN();
  return c;
}

double CpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct ChildRun {
  double seconds = 0;
  double cpu = 0;
  long peakKb = 0;  // peak RSS of the process
};

// Runs argv with standard output to /dev/null; wall time and peak RSS.
ChildRun RunTool(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  ChildRun r;
  r.seconds = Seconds(Clock::now() - t0);
  r.peakKb = ru.ru_maxrss;
  r.cpu = CpuSeconds(ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed (%d)\n", argv[0].c_str(), status);
  return r;
}

ChildRun RunLdapsearch(const Slapd& d, const vl::ADQuery& q) {
  std::vector<std::string> argv{"ldapsearch", "-x", "-LLL", "-H", d.LdapUri(), "-D", Slapd::BindDN(), "-w",
                                Slapd::BindPassword(), "-b", Slapd::BaseDN(), "-E", "pr=500/noprompt",
                                q.FilterString};
  argv.insert(argv.end(), q.Attributes.begin(), q.Attributes.end());
  return RunTool(argv);
}

struct OursRun {
  double seconds = 0;
  double cpu = 0;
  long addedKb = 0;  // peak RSS minus RSS before the call
  size_t users = 0;
  size_t groups = 0;
  size_t memberships = 0;
};

using ReadFn = std::function<vl::Result<vl::GroupsAndUsers>(const vl::SyncConfig&)>;

// The directory read as first written: the same two searches, linked by the
// copying pass (tests/support/copying_link.h). The "before" of this bench.
vl::Result<vl::GroupsAndUsers> CopyingRead(const vl::SyncConfig& cfg) {
  auto groups = vl::getSearchResult(vl::CreateGroupQuery(cfg));
  if (!groups) return std::unexpected(groups.error());
  auto users = vl::GetAllDirectoryUsers(cfg);
  if (!users) return std::unexpected(users.error());
  return vl::testing::CopyingLink(*groups, std::move(users->Users), cfg);
}

// One read in a forked child, so the peak belongs to this call.
OursRun RunOurs(const vl::SyncConfig& cfg, const ReadFn& readDirectory) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    OursRun r;
    long before = RssKb();
    rusage ru0{};
    getrusage(RUSAGE_SELF, &ru0);
    auto t0 = Clock::now();
    auto got = readDirectory(cfg);
    r.seconds = Seconds(Clock::now() - t0);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    r.addedKb = ru.ru_maxrss - before;
    r.cpu = CpuSeconds(ru) - CpuSeconds(ru0);
    if (got) {
      r.users = got->Users.size();
      r.groups = got->Groups.size();
      for (const auto& g : got->Groups) r.memberships += g.Members->size();
    } else {
      std::fprintf(stderr, "directory read: %s\n", got.error().Text().c_str());
    }
    if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  OursRun r;
  if (read(fds[0], &r, sizeof r) != sizeof r) std::fprintf(stderr, "child failed\n");
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

size_t RawBytes(const vl::SearchResult& r) {
  size_t n = 0;
  for (const auto& e : r.Entries) {
    n += e.DN.size();
    for (const auto& a : e.Attributes) {
      n += a.Name.size();
      for (const auto& v : a.Values) n += v.size();
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int groups = argc > 2 ? std::atoi(argv[2]) : 200;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const int groupsPerUser = argc > 4 ? std::atoi(argv[4]) : 0;
  const bool skipCopying = argc > 5 && std::string(argv[5]) == "--no-before";

  vl::testing::TempDir dir;
  (void)vl::InitLogger(dir.File("bench.log"), 10, 1);
  Slapd::Options o;
  o.seed.users = users;
  o.seed.groups = groups;
  o.seed.groupsPerUser = groupsPerUser;
  o.seed.specialCases = false;
  Slapd slapd(dir.path(), o);
  auto t0 = Clock::now();
  if (std::string e = slapd.Start(); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  std::printf("directory: %d users in %d groups, seeded and started in %.1f s (LDIF %.1f MB)\n", users, groups,
              Seconds(Clock::now() - t0), static_cast<double>(slapd.Model().ldifBytes) / 1e6);

  vl::SyncConfig cfg = Config(slapd);
  vl::ADQuery groupQuery = vl::CreateGroupQuery(cfg);
  vl::ADQuery userQuery = vl::CreateUserQuery(cfg);

  struct Variant {
    Variant(const char* n, ReadFn r) : name(n), read(std::move(r)) {}
    const char* name;
    ReadFn read;
    double best = 1e9, cpu = 1e9;
    long addedKb = 0;
    OursRun last;
  };
  std::vector<Variant> variants{{"GetGroupAndUserList", vl::GetGroupAndUserList},
                                {"copying pass (before)", CopyingRead}};
  if (skipCopying) variants.pop_back();
  double bestTool = 1e9, toolCpu = 1e9;
  long toolPeak = 0;
  for (int i = 0; i < runs; ++i) {
    ChildRun g = RunLdapsearch(slapd, groupQuery);
    ChildRun u = RunLdapsearch(slapd, userQuery);
    bestTool = std::min(bestTool, g.seconds + u.seconds);
    toolPeak = std::max({toolPeak, g.peakKb, u.peakKb});
    toolCpu = std::min(toolCpu, g.cpu + u.cpu);
    std::printf("run %d: ldapsearch %.2f s (groups %.2f + users %.2f; CPU %.2f s)", i + 1, g.seconds + u.seconds,
                g.seconds, u.seconds, g.cpu + u.cpu);
    for (Variant& v : variants) {
      v.last = RunOurs(cfg, v.read);
      v.best = std::min(v.best, v.last.seconds);
      v.cpu = std::min(v.cpu, v.last.cpu);
      v.addedKb = std::max(v.addedKb, v.last.addedKb);
      std::printf(", %s %.2f s (CPU %.2f s)", v.name, v.last.seconds, v.last.cpu);
    }
    std::printf("\n");
  }

  // The raw attribute data of both answers, read once more.
  auto groupResult = vl::getSearchResult(groupQuery);
  auto userResult = vl::getSearchResult(userQuery);
  if (!groupResult || !userResult) {
    std::fprintf(stderr, "raw read failed\n");
    return 1;
  }
  const size_t raw = RawBytes(*groupResult) + RawBytes(*userResult);
  const OursRun& last = variants.front().last;
  std::printf("\nread: %zu users, %zu groups, %zu memberships (%.1f per user)\n", last.users, last.groups,
              last.memberships,
              static_cast<double>(last.memberships) / static_cast<double>(std::max<size_t>(last.users, 1)));
  std::printf("ldapsearch: %.2f s, client CPU %.2f s, peak RSS %.1f MB; raw attribute data %.1f MB\n", bestTool,
              toolCpu, static_cast<double>(toolPeak) / 1024.0, static_cast<double>(raw) / 1e6);
  for (const Variant& v : variants) {
    const double perUser = (static_cast<double>(v.addedKb) * 1024.0 - static_cast<double>(raw)) /
                           static_cast<double>(std::max<size_t>(v.last.users, 1));
    std::printf("%s: %.2f s, ratio to ldapsearch %.2f (goal <= 1.5), client CPU %.2f s, peak added %.1f MB, "
                "per user above the raw data %.0f bytes (goal < 2048)\n",
                v.name, v.best, v.best / bestTool, v.cpu, static_cast<double>(v.addedKb) / 1024.0, perUser);
  }
  return 0;
}
