// Logging throughput as a sync run produces it: 20 threads, one line per
// object, written through Log/LogId into a 10 MiB rotating file.
// Usage: log_bench [lines per thread, default 50000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/rotating_writer.h"
#include "support/process.h"

// Twenty threads each write perThread INFO lines and offer as many DEBUG lines, which the INFO
// level set below drops.
int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 50000;
  constexpr int kThreads = 20;
  vl::testing::TempDir dir;
  vl::SetLogLevel(vl::kInfo);
  if (auto st = vl::InitLogger(dir.File("bench.log"), 10, 30); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t numbers its lines from t * perThread, so no two lines share a name: with 50000 per
    // thread, thread 2 starts at cn=user100000.
    threads.emplace_back([t, perThread] {
      for (int i = 0; i < perThread; ++i) {
        vl::LogId(vl::kInfo, "3f2a9c1e-77b0-4d2e-9a51-6c0e8b1d2f34",
                  "Updated user: cn=user" + std::to_string(t * perThread + i) + ",ou=people,dc=example,dc=org",
                  vl::Echo::kFileOnly);
        // This DEBUG call measures what a line costs when its level filters it out; it is not
        // counted in the lines below.
        vl::Log(vl::kDebug, "dropped at INFO", vl::Echo::kFileOnly);
      }
    });
  }
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The name is read before CloseLogger so that LogFileSet can count the files rotation left.
  const std::string file = vl::LogFileName();
  vl::CloseLogger();
  // Only the INFO lines count: 20 threads × 50000 gives 1,000,000.
  const double lines = double(kThreads) * perThread;
  std::printf("%d threads, %.0f written lines (+ as many dropped DEBUG lines) in %.3f s: %.0f lines/s, %.2f us/line; "
              "%zu files after rotation\n",
              kThreads, lines, secs, lines / secs, secs * 1e6 / lines, vl::LogFileSet(file).size());
  return 0;
}
