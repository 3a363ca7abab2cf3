#include "base/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

namespace vl {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;  // the sanitizer's allocator replaces glibc's
#else
constexpr bool kOwnAllocator = true;
#endif

// Each case runs in a fresh process (a death test re-runs the binary), whose
// allocator has seen no threads yet.
class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnAllocator) GTEST_SKIP() << "glibc's allocator is not in use";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// Arenas after `threads` threads each allocated and are all still alive
// (a thread that ended hands its arena to the next one).
size_t arenasAfterLiveThreads(int threads) {
  std::latch allocated(threads);
  std::latch done(1);
  std::vector<std::jthread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      void* p = std::malloc(1000);
      allocated.count_down();
      done.wait();
      std::free(p);
    });
  }
  allocated.wait();
  const size_t n = HeapNow().arenas;
  done.count_down();
  return n;
}

TEST_F(AllocatorTest, ThreadsShareTheCappedArenas) {
  struct Case {
    bool tuned;
    bool (*expect)(size_t arenas);
  };
  const Case cases[] = {
      {true, [](size_t n) { return n >= 1 && n <= 2; }},
      // Untuned, every live thread gets an arena of its own (up to 8 per core).
      {false, [](size_t n) { return n > 2; }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.tuned && !TuneAllocator({.maxArenas = 2})) std::_Exit(2);
          std::_Exit(c.expect(arenasAfterLiveThreads(8)) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.tuned ? "tuned" : "untuned");
  }
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST_F(AllocatorTest, FreedHeapBelowLiveBlocksGoesBackToTheSystem) {
  EXPECT_EXIT(
      {
        // 64 MiB of small blocks; all but the last are freed, which keeps
        // the heap's top in use, so free() alone cannot shrink it.
        std::vector<char*> blocks;
        for (int i = 0; i < 64 * 1024; ++i) {
          char* p = static_cast<char*>(std::malloc(1000));
          for (int j = 0; j < 1000; j += 64) p[j] = 1;
          blocks.push_back(p);
        }
        for (size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
        const long held = residentKiB();
        ReleaseFreeMemory();
        const long after = residentKiB();
        const HeapFigures f = HeapNow();
        std::free(blocks.back());
        // Most of the 64 MiB left; the free bytes are still the arena's.
        std::_Exit(held - after > 48 * 1024 && f.freeBytes > 48u * 1024 * 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vl
