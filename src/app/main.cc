// Process entry: tunes the allocator, runs start-up and reports the error
// that ends it.
#include <cstdio>

#include "app/startup.h"
#include "base/allocator.h"

int main(int argc, char** argv) {
  // Before any thread starts: every thread after this shares the capped arenas.
  (void)vl::TuneAllocator();
  return vl::RunMain(argc, argv);
}
