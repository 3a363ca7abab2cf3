/*
 * Assembles the build information from the release constant and the two build-stamped strings.
 */
#include "version/version.h"

namespace vl {
namespace version {
extern const char kBuildVersion[];
extern const char kBuildTime[];
}  // namespace version

BuildInfo GetBuildInfo() { return BuildInfo{ReleaseVersion, version::kBuildVersion, version::kBuildTime}; }

}  // namespace vl
