/*
 * Prints a double the way %v does: NaN and infinities by name, everything else from its shortest
 * decimal digits in fixed or exponent form.
 */
#include "codec/print.h"

#include <cmath>

#include "codec/json_detail.h"

namespace vl::detail {

void AppendFloatV(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  const json::detail::Decimal d = json::detail::ShortestDecimal(v);
  const int exp = d.dp - 1;
  // Exponents from -4 to 5 print fixed; a zero value never takes the exponent form.
  if (d.digits != "0" && (exp < -4 || exp >= 6)) {
    json::detail::AppendExponent(out, d, 2);
  } else {
    json::detail::AppendFixed(out, d);
  }
}

}  // namespace vl::detail
