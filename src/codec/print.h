// %v and %+v printing of records for log messages: a record prints as its
// field values in braces separated by blanks ("{1 abc true}"), %+v names each
// field first ("{Id:1 ExternalId:abc Active:true}"); lists print in square
// brackets ("[a b]", absent and empty lists alike as "[]"), maps as
// "map[k:v k2:v2]" in key order, truth values as true/false, times with
// Time::String. Fields without a JSON key are printed too.
#pragma once

#include <string>

#include "base/fields.h"
#include "codec/print_detail.h"

namespace vl {

template <class T>
std::string FormatV(const T& value) {
  std::string out;
  detail::Print(out, value, /*names=*/false);
  return out;
}

template <class T>
std::string FormatPlusV(const T& value) {
  std::string out;
  detail::Print(out, value, /*names=*/true);
  return out;
}

}  // namespace vl
