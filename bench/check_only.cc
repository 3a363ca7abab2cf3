// Linked into the benchmarks of a tree configured with
// VORNLINK_BENCH_CHECK_ONLY=ON (CI), where they are built without
// optimisation only to check that they compile and link: such a bench
// refuses to run rather than print figures that mean nothing.
#include <cstdio>
#include <cstdlib>

namespace {

[[gnu::constructor]] void refuseToRun() {
  std::fprintf(stderr,
               "this benchmark was built only to check that it compiles (VORNLINK_BENCH_CHECK_ONLY=ON);\n"
               "reconfigure with -DVORNLINK_BENCH_CHECK_ONLY=OFF (bench/*.sh do) to measure\n");
  std::exit(2);
}

}  // namespace
