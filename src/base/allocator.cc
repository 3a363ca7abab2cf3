/*
 * Sets glibc malloc options for many threads and reports heap figures. TuneAllocator leaves any
 * option given in the environment unchanged. HeapNow combines the totals from mallinfo2 with an
 * arena count taken from the XML that malloc_info writes into a memory stream.
 */
#include "base/allocator.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace vl {

namespace {

bool fromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as not given.
  return v != nullptr && *v != '\0';
}

// The number of arenas malloc_info lists ("<heap nr=").
size_t countArenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return 0;
  const bool ok = ::malloc_info(0, out) == 0;
  std::fclose(out);
  size_t n = 0;
  if (ok && text != nullptr) {
    const std::string_view xml(text, size);
    // Each search restarts one past the last match, so every "<heap nr=" is counted once.
    for (size_t at = xml.find("<heap nr="); at != std::string_view::npos; at = xml.find("<heap nr=", at + 1)) ++n;
  }
  std::free(text);
  return n;
}

}  // namespace

bool TuneAllocator(const AllocatorSettings& settings) {
  bool ok = true;
  if (!fromEnvironment("MALLOC_ARENA_MAX")) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // Examples: 1 core gives 2 arenas, 8 cores give 8, and a core count reported as 0 gives 2.
    const int arenas = settings.maxArenas > 0 ? settings.maxArenas : std::max(2, cores);
    // mallopt returns 1 on success; "&& ok" keeps an earlier failure.
    ok = ::mallopt(M_ARENA_MAX, arenas) == 1 && ok;
  }
  // A fixed threshold also stops the dynamic adjustment.
  if (!fromEnvironment("MALLOC_MMAP_THRESHOLD_") && settings.mmapThreshold > 0) {
    ok = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(settings.mmapThreshold)) == 1 && ok;
  }
  return ok;
}

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

HeapFigures HeapNow() {
  const struct mallinfo2 mi = ::mallinfo2();
  HeapFigures f;
  f.arenas = countArenas();
  f.heapBytes = mi.arena;
  // Adding hblkhd counts the separately mapped blocks, which mi.arena leaves out.
  f.inUseBytes = mi.uordblks + mi.hblkhd;
  f.freeBytes = mi.fordblks;
  f.mappedBytes = mi.hblkhd;
  return f;
}

}  // namespace vl
