// libFuzzer target for DN normalisation: the fast path for plain DNs must
// answer exactly what libldap's parser and writer answer, for any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "directory/dn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view dn(reinterpret_cast<const char*>(data), size);
  if (vl::normalizeDN(dn) != vl::normalizeDNWithLibrary(dn)) std::abort();
  return 0;
}
