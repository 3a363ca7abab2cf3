// Internals of createHash (codec/hash.h): the deterministic encoding.
//
// Layout: the record's type name, then for every field whose value is not
// zero: varint(field index), varint(payload length), payload. Payloads:
// texts as their bytes, true as 0x01, integers and doubles as 8 bytes
// little-endian, times as seconds, nanoseconds and zone offset, nested
// records as their own field list, lists and maps as a count followed by
// length-prefixed elements (and keys). Zero values (empty text, false, 0,
// empty or absent list, zero time, a record whose fields are all zero) have
// an empty payload and so leave no trace; everything else is length-prefixed,
// so no two different values encode alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/fields.h"
#include "base/time.h"

namespace vl::detail {

// SHA-1 of bytes in URL-safe Base64 with padding (28 characters).
std::string Sha1UrlBase64(std::string_view bytes);

class HashEncoder {
 public:
  template <class T>
  void Record(const T& value) {
    const std::string& name = RecordName<T>();
    Varint(out_, name.size());
    out_ += name;
    Put(out_, value);
  }
  const std::string& Bytes() const { return out_; }

 private:
  static void Varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  static void Fixed64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  static void Prefixed(std::string& out, std::string_view payload) {
    Varint(out, payload.size());
    out += payload;
  }

  template <class T>
  static void Put(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      if (v) out += '\x01';
    } else if constexpr (std::is_integral_v<T>) {
      if (v != 0) Fixed64(out, static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      const double d = static_cast<double>(v);
      if (d != 0) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        Fixed64(out, bits);
      }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      out += std::string_view(v);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!v.IsZero()) {
        Fixed64(out, static_cast<uint64_t>(v.UnixSec()));
        Fixed64(out, static_cast<uint64_t>(v.Nanosecond()));
        Fixed64(out, static_cast<uint64_t>(static_cast<int64_t>(v.OffsetSec())));
      }
    } else if constexpr (IsShared<T>::value) {
      Put(out, *v);
    } else if constexpr (CustomField<T>) {
      out += v.JsonText();
    } else if constexpr (vl::Record<T>) {
      uint64_t index = 0;
      auto visit = [&](const char*, const char*, const auto& field) {
        std::string payload;
        Put(payload, field);
        if (!payload.empty()) {
          Varint(out, index);
          Prefixed(out, payload);
        }
        ++index;
      };
      T::Fields(v, visit);
    } else if constexpr (IsVector<T>::value) {
      if (v.empty()) return;
      Varint(out, v.size());
      for (const auto& item : v) {
        std::string payload;
        Put(payload, item);
        Prefixed(out, payload);
      }
    } else if constexpr (IsOptional<T>::value) {
      if (v) Put(out, *v);
    } else if constexpr (IsStringMap<T>::value) {
      if (v.empty()) return;
      Varint(out, v.size());
      for (const auto& [k, item] : v) {
        Prefixed(out, k);
        std::string payload;
        Put(payload, item);
        Prefixed(out, payload);
      }
    } else {
      static_assert(sizeof(T) == 0, "type not supported by createHash");
    }
  }

  std::string out_;
};

}  // namespace vl::detail
