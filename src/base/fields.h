// The field protocol shared by every record: one list of fields per record
// drives its JSON form, its change hash and its %v / %+v printing, so the
// three can never disagree about field order.
//
// A record declares, in field order:
//
//   struct Name {
//     std::string FamilyName;
//     std::string GivenName;
//     template <class Self, class V>
//     static void Fields(Self& self, V& v) {
//       v("FamilyName", "familyName", self.FamilyName);
//       v("GivenName", "givenName", self.GivenName);
//     }
//   };
//
// Self is the record or const record; V a visitor with a call operator
// template (const char* name, const char* jsonKey, F& field). jsonKey is
// nullptr for a field that is not part of the JSON form (it still counts for
// hashing and printing).
//
// Field types every visitor understands: std::string, bool, int, int64_t,
// double, vl::Time, records with Fields, std::vector<T>, NullableList<T>
// (std::optional<std::vector<T>>: nullopt is JSON null, an engaged empty list
// is []) and std::map<std::string, T>.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl {

template <class T>
using NullableList = std::optional<std::vector<T>>;

namespace detail {
struct FieldProbe {
  template <class F>
  void operator()(const char*, const char*, F&) {}
};
}  // namespace detail

template <class T>
concept Record = requires(T& t, detail::FieldProbe& p) { T::Fields(t, p); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace vl
