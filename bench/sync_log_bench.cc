// Run log extract benchmark: writes a log of many runs (the current file and
// rotated backups, 1 GiB by default), stores the record of one run whose
// lines are spread over two backups and the current file, and times
// PreviousSyncLog for it against `grep -hF` of the same tag over the same
// files (both from the page cache, best of three each).
//
//   sync_log_bench [totalMiB=1024] [files=10]
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "data/service_data.h"
#include "base/strings.h"
#include "data/app_config.h"
#include "store/store.h"
#include "data/sync_run.h"
#include "log/log.h"
#include "log/rotating_writer.h"
#include "sync/run_logs.h"
#include "measure.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string runId(int n) { return vl::Sprintf("%08X-1D2C-4B5A-9876-%012X", n, n * 7919); }

// Lines shaped like a run's: tagged request/response lines with bodies,
// and now and then an untagged batch line.
void writeLog(const std::string& path, size_t bytes, int& run, int target, int& lineNo) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::string buf;
  buf.reserve(1 << 20);
  size_t written = 0;
  while (written < bytes) {
    ++lineNo;
    // Runs of 2,000 lines each; every 200th stretch belongs to the target
    // run (about 0.5 % of the lines), so its lines land in several files.
    if (lineNo % 2000 == 0) ++run;
    const int id = (run % 200 == 100) ? target : run;
    if (lineNo % 50 == 0) {
      buf += vl::Sprintf("2026-12-16T10:%02d:%02dZ INFO: Start user batch: %d\n", lineNo / 60 % 60, lineNo % 60,
                         lineNo % 20);
    } else {
      buf += vl::Sprintf(
          "2026-12-16T10:%02d:%02dZ INFO: {id:%s} Vorn HTTP Response: Method: POST | URL: "
          "https://acme.vorn.example/api/scim/Users/ | Params: /api/scim/Users/ | Status: 201 Created | "
          "ResponseBody: {\"id\":%d,\"externalId\":\"%032x\",\"active\":true,\"userName\":\"user%d@example.com\"}\n",
          lineNo / 60 % 60, lineNo % 60, runId(id).c_str(), lineNo, lineNo, lineNo);
    }
    if (buf.size() > (1 << 20) - 512) {
      written += std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  written += std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
}

double timeGrep(const std::string& tag, const std::vector<std::string>& files, const std::string& out) {
  std::string cmd = "grep -hF '" + tag + "'";
  for (const auto& f : files) cmd += " '" + f + "'";
  cmd += " > '" + out + "'";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (WEXITSTATUS(rc) > 1) std::fprintf(stderr, "grep failed: %d\n", rc);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t totalMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10;

  vl::testing::TempDir dir;
  const std::string logPath = dir.File("logs/vornLink.log");
  std::filesystem::create_directories(dir.File("logs"));
  std::filesystem::create_directories(dir.File("tmp"));
  ::setenv("TMPDIR", dir.File("tmp").c_str(), 1);

  // Backups oldest first, the current file last (names sort that way).
  const int target = 999999;
  std::vector<std::string> paths;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < files - 1; ++i) paths.push_back(vl::BackupName(logPath, now - std::chrono::hours(files - i)));
  paths.push_back(logPath);
  int run = 0, lineNo = 0;
  auto t0 = Clock::now();
  for (const auto& p : paths) writeLog(p, totalMiB * 1024 * 1024 / static_cast<size_t>(files), run, target, lineNo);
  std::printf("sync_log_bench: %zu MiB in %d files, %d lines, written in %.1f s\n", totalMiB, files, lineNo,
              std::chrono::duration<double>(Clock::now() - t0).count());

  vl::ServiceData data;
  vl::AppConfig cfg;
  cfg.LogFilePath = logPath;
  data.config.Set(cfg);
  vl::SetLogLevel(vl::kInfo);
  if (!vl::InitLogger(logPath, 10240, 30)) return 1;
  auto db = vl::DataStore::Open(dir.File("vornlink.db"));
  if (!db) return 1;
  data.store.Set(*db);
  vl::SyncRun rec;
  rec.Id = runId(target);
  rec.Status = vl::kRunComplete;
  rec.TotalTime.StartTime = vl::Time::NowUTC();
  if (!rec.Save(data.store)) return 1;
  const std::string tag = "{id:" + rec.Id + "}";

  // Warm the page cache with one pass of each.
  timeGrep(tag, paths, dir.File("grep.out"));
  double best[2] = {1e9, 1e9}, cpu[2] = {1e9, 1e9};
  std::string extract;
  for (int i = 0; i < 3; ++i) {
    double c0 = vl::bench::CpuSeconds(RUSAGE_CHILDREN);
    best[0] = std::min(best[0], timeGrep(tag, paths, dir.File("grep.out")));
    cpu[0] = std::min(cpu[0], vl::bench::CpuSeconds(RUSAGE_CHILDREN) - c0);

    c0 = vl::bench::CpuSeconds(RUSAGE_SELF);
    auto s0 = Clock::now();
    auto path = vl::PreviousSyncLog(data, rec.Id);
    best[1] = std::min(best[1], std::chrono::duration<double>(Clock::now() - s0).count());
    cpu[1] = std::min(cpu[1], vl::bench::CpuSeconds(RUSAGE_SELF) - c0);
    if (!path) {
      std::fprintf(stderr, "extract: %s\n", path.error().Text().c_str());
      return 1;
    }
    if (!extract.empty()) std::filesystem::remove(extract);
    extract = *path;
  }
  const auto grepBytes = std::filesystem::file_size(dir.File("grep.out"));
  const auto extractBytes = std::filesystem::file_size(extract);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("grep -F: %.3f s (%.0f MiB/s, CPU %.2f s), %ju bytes out\n", best[0], totalMiB / best[0], cpu[0],
              static_cast<uintmax_t>(grepBytes));
  std::printf("extract: %.3f s (%.0f MiB/s, CPU %.2f s), %ju bytes out, peak memory %.1f MiB\n", best[1],
              totalMiB / best[1], cpu[1], static_cast<uintmax_t>(extractBytes), u.ru_maxrss / 1024.0);
  std::printf("extract / grep: %.2fx (goal: within 1.5x)\n", best[1] / best[0]);
  vl::CloseLogger();
  data.store.Set(nullptr);
  return 0;
}
