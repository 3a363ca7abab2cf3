// libFuzzer target for the data file loader.
//
// Any input must either replay or be refused with one of the loader's
// errors, without crashing, hanging or allocating beyond the input's size.
// An input that replays is applied to a map and the map is written back in
// the data file format; that text must replay to the same map again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "store/format.h"
#include "store/loader.h"

namespace {

using Map = std::map<std::string, std::string>;

vl::Result<int64_t> ReplayInto(std::string_view input, Map& out) {
  vl::BufferSource src(input);
  return vl::ReplayCommands(src, [&out](vl::ReplayCommand& cmd) -> vl::Status {
    switch (cmd.kind) {
      case vl::ReplayCommand::Kind::kSet:
        out[cmd.key] = std::move(cmd.value);
        break;
      case vl::ReplayCommand::Kind::kDel:
        out.erase(cmd.key);
        break;
      case vl::ReplayCommand::Kind::kFlush:
        out.clear();
        break;
    }
    return vl::Ok();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Map first;
  auto consumed = ReplayInto(input, first);
  if (!consumed) {
    if (consumed.error().Text().empty()) std::abort();
    return 0;
  }
  if (*consumed != static_cast<int64_t>(size)) std::abort();

  std::string rewritten;
  for (const auto& [k, v] : first) vl::storefmt::AppendSet(rewritten, k, v);
  Map second;
  auto again = ReplayInto(rewritten, second);
  if (!again || second != first) std::abort();
  return 0;
}
