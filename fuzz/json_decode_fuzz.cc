// libFuzzer target for the JSON codec.
//
// Any input either parses or is refused with an error text, by the direct
// reader and the document reader alike. A document that decodes into a
// record encodes to a text that decodes to the same record again (the
// second encoding equals the first), and the member helpers answer whole
// JSON, the same as the document's members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "codec/json.h"
#include "data/users.h"

namespace {

// Every kind of field the codec knows, beside the users with their groups.
struct Sample {
  std::string Text;
  bool Flag = false;
  int64_t Big = 0;
  int Small = 0;
  double Real = 0;
  vl::Time When;
  std::vector<std::string> Words;
  vl::NullableList<int64_t> Numbers;
  std::optional<vl::Name> MaybeName;
  std::map<std::string, int> Counts;
  vl::NullableList<vl::User> Users;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Text", "text", self.Text);
    v("Flag", "flag", self.Flag);
    v("Big", "big", self.Big);
    v("Small", "small", self.Small);
    v("Real", "real", self.Real);
    v("When", "when", self.When);
    v("Words", "words", self.Words);
    v("Numbers", "numbers", self.Numbers);
    v("MaybeName", "maybeName", self.MaybeName);
    v("Counts", "counts", self.Counts);
    v("Users", "users", self.Users);
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto parsed = vl::json::Parse(input);
  if (!parsed) Check(!parsed.error().Text().empty());

  // The direct reader fills a record as the document reader does, and
  // fails alike.
  Sample first, viaDocument;
  const vl::Status st = vl::json::Decode(input, first);
  const vl::Status doc = vl::json::detail::DecodeDocument(input, viaDocument);
  Check(st.has_value() == doc.has_value());
  Check(vl::json::Encode(first) == vl::json::Encode(viaDocument));
  if (!st) {
    Check(!st.error().Text().empty());
    Check(st.error().Text() == doc.error().Text());
    return 0;
  }
  Check(parsed.has_value());
  const std::string encoded = vl::json::Encode(first);
  Sample second;
  Check(vl::json::Decode(encoded, second).has_value());
  Check(vl::json::Encode(second) == encoded);

  for (std::string_view key : {"text", "USERS", "missing"}) {
    auto raw = vl::json::RawMember(input, key);
    if (raw) Check(vl::json::Parse(*raw).has_value());
    // Straight from the text as from the document.
    if (parsed->IsObject()) {
      const vl::json::Value* member = parsed->Find(key);
      Check(member == nullptr ? !raw && raw.error().IsNotFound() : raw && *raw == vl::json::detail::Compact(*member));
    }
  }
  if (auto set = vl::json::SetMember(input, "flag", "true")) Check(vl::json::Parse(*set).has_value());
  return 0;
}
