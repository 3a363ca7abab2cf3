// Build information: the release, and the revision and time stamped by the build.
#pragma once

#include <string>

namespace vl {

inline constexpr const char* ReleaseVersion = "1.0.5";

struct BuildInfo {
  std::string Release;
  std::string Build;
  std::string Time;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Release", "release", self.Release);
    v("Build", "build", self.Build);
    v("Time", "time", self.Time);
  }
};

BuildInfo GetBuildInfo();

}  // namespace vl
