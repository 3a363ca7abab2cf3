// Store benchmark: writes N keys of about 1 KiB of JSON with expiry through
// DataStore, replays the data file in a fresh process (time and peak
// memory), then has redis-server (Debian package) load a copy of the same
// file as a plain append-only file in the same run, as an independent check
// of the format and as the speed yardstick.
//
//   store_bench [--keys N] [--value-bytes B] [--dir DIR] [--no-redis]
//
// Goals: our replay no slower than Redis's load, and our peak memory within
// 2x of the raw data (the bytes of all keys and values).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "store/store.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 if absent.
long StatusKb(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// A user-record-like compact JSON text of about `bytes` bytes.
std::string UserJson(std::mt19937_64& rng, const std::string& id, size_t bytes) {
  std::string json = vl::Sprintf(
      "{\"id\":%llu,\"externalId\":\"%s\",\"userName\":\"user%llu@example.com\","
      "\"name\":{\"givenName\":\"Given%llu\",\"familyName\":\"Family%llu\",\"formatted\":\"Given Family\"},"
      "\"active\":true,\"emails\":[{\"value\":\"user%llu@example.com\",\"primary\":true}],\"notes\":\"",
      static_cast<unsigned long long>(rng() % 1000000), id.c_str(), static_cast<unsigned long long>(rng() % 1000000),
      static_cast<unsigned long long>(rng() % 1000), static_cast<unsigned long long>(rng() % 1000),
      static_cast<unsigned long long>(rng() % 1000000));
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  while (json.size() + 2 < bytes) json.push_back(kChars[rng() % (sizeof kChars - 1)]);
  json += "\"}";
  return json;
}

// CPU time (user + system) of this process so far: unlike wall time, it
// hardly depends on what else the machine is running.
double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time of another process from /proc/<pid>/stat (fields 14 and 15).
double CpuSecondsOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Child mode: replay the file and print the figures on one line.
int ReplayMain(const std::string& path) {
  long baseKb = StatusKb("self", "VmRSS");
  double cpu0 = CpuSeconds();
  auto start = Clock::now();
  auto db = vl::DataStore::Open(path);
  double secs = SecondsSince(start);
  double cpu = CpuSeconds() - cpu0;
  if (!db) {
    std::fprintf(stderr, "replay failed: %s\n", db.error().Text().c_str());
    return 1;
  }
  std::printf("replay_seconds=%.4f cpu_seconds=%.4f keys=%zu peak_kb=%ld base_kb=%ld\n", secs, cpu,
              (*db)->Engine().KeyCount(), StatusKb("self", "VmHWM"), baseKb);
  std::fflush(stdout);
  std::_Exit(0);  // skip tearing down 100k entries: not part of the figure
}

struct RedisFigures {
  bool ok = false;
  double baseLoadSeconds = 0;  // "DB loaded from base file ...: X seconds"
  double loadSeconds = 0;      // "DB loaded from append only file: X seconds"
  double wallSeconds = 0;      // spawn until ready for connections
  double cpuSeconds = 0;       // CPU time of the process once ready
  long peakKb = 0;
  long long dbsize = -1;
  std::string error;
};

double LogSeconds(const std::string& log, const std::string& marker) {
  auto at = log.find(marker);
  if (at == std::string::npos) return -1;
  auto colon = log.find(": ", at + marker.size());
  return colon == std::string::npos ? -1 : std::atof(log.c_str() + colon + 2);
}

RedisFigures RunRedis(const std::string& dataFile, const std::string& workDir) {
  RedisFigures r;
  std::string dir = workDir + "/redis";
  fs::create_directories(dir);
  // Redis 7 keeps a multi-part AOF directory with a manifest; a plain file
  // named by appendfilename in `dir` and no manifest is taken as an
  // old-style AOF and loaded as the base.
  fs::copy_file(dataFile, dir + "/appendonly.aof", fs::copy_options::overwrite_existing);
  std::string sock = dir + "/redis.sock";
  std::string logFile = dir + "/redis.log";
  auto start = Clock::now();
  vl::testing::Child child({"redis-server", "--port", "0", "--unixsocket", sock, "--dir", dir, "--appendonly", "yes",
                            "--appendfilename", "appendonly.aof", "--save", "", "--logfile", logFile,
                            "--daemonize", "no"},
                           dir);
  std::string log;
  while (SecondsSince(start) < 300) {
    log = vl::testing::ReadFileOr(logFile);
    if (log.find("ready to accept connections") != std::string::npos) break;
    if (!child.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.wallSeconds = SecondsSince(start);
  if (log.find("ready to accept connections") == std::string::npos) {
    r.error = "redis-server did not become ready:\n" + log;
    return r;
  }
  r.peakKb = StatusKb(std::to_string(child.pid()), "VmHWM");
  r.cpuSeconds = CpuSecondsOf(std::to_string(child.pid()));
  r.baseLoadSeconds = LogSeconds(log, "DB loaded from base file");
  r.loadSeconds = LogSeconds(log, "DB loaded from append only file");
  auto size = vl::testing::Run({"redis-cli", "-s", sock, "dbsize"}, dir);
  r.dbsize = size.exitCode == 0 ? std::atoll(size.out.c_str()) : -1;
  vl::testing::Run({"redis-cli", "-s", sock, "shutdown", "nosave"}, dir);
  r.ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t keys = 100000;
  size_t valueBytes = 1024;
  std::string dir;
  bool redis = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--replay" && i + 1 < argc) return ReplayMain(argv[++i]);
    if (a == "--keys" && i + 1 < argc) {
      keys = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--value-bytes" && i + 1 < argc) {
      valueBytes = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--no-redis") {
      redis = false;
    } else {
      std::fprintf(stderr, "usage: store_bench [--keys N] [--value-bytes B] [--dir DIR] [--no-redis]\n");
      return 2;
    }
  }
  std::unique_ptr<vl::testing::TempDir> tmp;
  if (dir.empty()) {
    tmp = std::make_unique<vl::testing::TempDir>();
    dir = tmp->path();
  }
  const std::string path = dir + "/data.db";
  fs::remove(path);

  // Write phase: the same shape as the cache of synced users.
  std::mt19937_64 rng(42);
  size_t rawBytes = 0;
  double writeSecs = 0;
  int64_t baseBytes = 0;  // above 0 once the upkeep task rewrote the file
  {
    auto db = vl::DataStore::Open(path);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().Text().c_str());
      return 1;
    }
    auto start = Clock::now();
    for (size_t i = 0; i < keys; ++i) {
      std::string id = vl::Sprintf("%016llx%016llx", static_cast<unsigned long long>(rng()),
                                   static_cast<unsigned long long>(rng()));
      std::string key = "user:" + id;
      std::string val = UserJson(rng, id, valueBytes);
      rawBytes += key.size() + val.size();
      if (auto st = (*db)->WriteKeyValTTL(key, val, 2678400); !st) {
        std::fprintf(stderr, "write: %s\n", st.error().Text().c_str());
        return 1;
      }
    }
    writeSecs = SecondsSince(start);
    baseBytes = (*db)->Engine().BaseSize();
  }
  const auto fileBytes = fs::file_size(path);
  std::printf("store_bench: %zu keys, %zu-byte values, raw data %.1f MiB, data file %.1f MiB\n", keys, valueBytes,
              rawBytes / 1048576.0, fileBytes / 1048576.0);
  std::printf("  write:  %.3f s (%.0f writes/s, each appended before returning); base size after the last "
              "rewrite %.1f MiB\n",
              writeSecs, keys / writeSecs, baseBytes / 1048576.0);

  // Replay phase in a fresh process, so that its peak memory is its own.
  auto replay = vl::testing::Run({"/proc/self/exe", "--replay", path}, dir, std::chrono::minutes(10));
  double replaySecs = 0, replayCpu = 0;
  long peakKb = 0, baseKb = 0;
  size_t replayedKeys = 0;
  if (replay.exitCode != 0 ||
      std::sscanf(replay.out.c_str(), "replay_seconds=%lf cpu_seconds=%lf keys=%zu peak_kb=%ld base_kb=%ld",
                  &replaySecs, &replayCpu, &replayedKeys, &peakKb, &baseKb) != 5) {
    std::fprintf(stderr, "replay child failed: %s%s\n", replay.out.c_str(), replay.err.c_str());
    return 1;
  }
  const double rawMiB = rawBytes / 1048576.0;
  std::printf("  ours:   replay %.3f s (CPU %.3f s), %zu keys, peak RSS %.1f MiB (%.2fx raw data; %.1f MiB "
              "before the replay)\n",
              replaySecs, replayCpu, replayedKeys, peakKb / 1024.0, peakKb / 1024.0 / rawMiB, baseKb / 1024.0);
  bool ok = replayedKeys == keys && peakKb / 1024.0 <= 2 * rawMiB;

  if (redis) {
    RedisFigures r = RunRedis(path, dir);
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.error.c_str());
      return 1;
    }
    std::printf("  redis:  load %.3f s (base file %.3f s; %.3f s from spawn to ready, CPU %.3f s), DBSIZE %lld, "
                "peak RSS %.1f MiB (%.2fx raw data)\n",
                r.loadSeconds, r.baseLoadSeconds, r.wallSeconds, r.cpuSeconds, r.dbsize, r.peakKb / 1024.0,
                r.peakKb / 1024.0 / rawMiB);
    double yardstick = r.baseLoadSeconds > 0 ? r.baseLoadSeconds : r.loadSeconds;
    std::printf("  ratio:  our replay / redis load = %.2f wall, %.2f CPU (goal <= 1); our peak / raw = %.2f "
                "(goal <= 2); our peak / redis peak = %.2f\n",
                replaySecs / yardstick, replayCpu / r.cpuSeconds, peakKb / 1024.0 / rawMiB, static_cast<double>(peakKb) / r.peakKb);
    ok = ok && r.dbsize == static_cast<long long>(keys) && replaySecs <= yardstick;
  }
  std::printf("  goals:  %s\n", ok ? "met" : "NOT met");
  return 0;
}
