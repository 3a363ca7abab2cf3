// The C library allocator under many threads: its settings for a
// long-running service, a way to give freed memory back, and its figures.
//
// Why: glibc gives threads up to eight arenas per core, each a heap of its
// own that keeps what was freed in it for later allocations in that arena.
// Hundreds of request workers, progress streams and batch workers spread
// over every arena, so memory freed in one is not reused by another and
// resident memory climbs towards (arenas x each one's high-water mark).
// Blocks above the mmap threshold are mapped on their own and unmapped when
// freed, but glibc raises that threshold each time such a block is freed
// (up to 32 MiB), after which the large buffers of a sync run land in the
// heaps too and stay there.
//
// Thread-safety: TuneAllocator before any thread starts; the others from
// any thread.
#pragma once

#include <cstddef>

namespace vl {

struct AllocatorSettings {
  // Arenas shared by every thread; 0: one per core, at least two (only as
  // many threads as cores run at once, so more arenas would mostly hold
  // freed memory).
  int maxArenas = 0;
  size_t mmapThreshold = 128 * 1024;   // blocks at least this large: mapped alone, fixed
};

// Applies the settings (mallopt). Settings given in the environment
// (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_) are left as they are. False
// when the C library refused one.
bool TuneAllocator(const AllocatorSettings& settings = {});

// Gives the free memory of every arena back to the system, whole pages
// inside the heaps included (malloc_trim). Takes each arena's lock in turn:
// for the end of big work such as a sync run, not for every request.
void ReleaseFreeMemory();

struct HeapFigures {
  size_t arenas = 0;       // arenas in use (the main one included)
  size_t heapBytes = 0;    // obtained from the system for the arenas
  size_t inUseBytes = 0;   // allocated and not freed, mapped blocks included
  size_t freeBytes = 0;    // free inside the arenas
  size_t mappedBytes = 0;  // blocks mapped on their own
};

// The allocator's figures now (mallinfo2 and malloc_info).
HeapFigures HeapNow();

}  // namespace vl
