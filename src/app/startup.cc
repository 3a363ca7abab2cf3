#include "app/startup.h"

#include <cstdio>

#include "version/version.h"

namespace vl {

int RunMain(int, char**) {
  std::printf("%s\n", ReleaseVersion);
  return 0;
}

}  // namespace vl
