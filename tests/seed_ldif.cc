// seed-ldif: prints the seed LDIF of the test directory (BuildSeedLdif) for
// scripts/dev-directory, so the demo directory and the test fixture are
// seeded by the same code.
//
//   seed-ldif [--users N] [--groups G] [--groups-per-user K] [--bind-password P] [--special-cases]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/slapd.h"

int main(int argc, char** argv) {
  vl::testing::DirectorySeed seed;
  seed.specialCases = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--users" && hasValue) {
      seed.users = std::atoi(argv[++i]);
    } else if (arg == "--groups" && hasValue) {
      seed.groups = std::atoi(argv[++i]);
    } else if (arg == "--groups-per-user" && hasValue) {
      seed.groupsPerUser = std::atoi(argv[++i]);
    } else if (arg == "--bind-password" && hasValue) {
      seed.bindPassword = argv[++i];
    } else if (arg == "--special-cases") {
      seed.specialCases = true;
    } else {
      std::fprintf(stderr, "seed-ldif: unknown or incomplete argument %s\n", argv[i]);
      return 2;
    }
  }
  const std::string ldif = vl::testing::BuildSeedLdif(seed, nullptr);
  std::fwrite(ldif.data(), 1, ldif.size(), stdout);
  return 0;
}
