// createHash: the change hash of a record. The record is encoded
// deterministically (type name, then each field in order, nested records and
// lists included) with fields holding their zero value (empty text, false,
// 0, empty or absent list, zero time) contributing nothing; the encoding is
// hashed with SHA-1 and returned as URL-safe Base64 with padding (28 chars).
// Only ever compared with hashes made by the same process.
#pragma once

#include <string>

#include "base/fields.h"
#include "codec/hash_detail.h"

namespace vl {

template <Record T>
std::string createHash(const T& value) {
  detail::HashEncoder enc;
  enc.Record(value);
  return detail::Sha1UrlBase64(enc.Bytes());
}

}  // namespace vl
