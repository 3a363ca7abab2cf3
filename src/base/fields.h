// The field protocol shared by every record: one list of fields per record
// drives its JSON form, its change hash and its %v / %+v printing, so the
// three can never disagree about field order.
//
// A record declares, in field order:
//
//   struct Name {
//     static constexpr const char* kTypeName = "Name";  // optional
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
// hashing and printing). Members that are not data (queues, mutexes,
// callbacks) are simply left out of Fields.
//
// Type name: used in decoding error messages and mixed into the change hash.
// A record may declare `static constexpr const char* kTypeName`; otherwise
// its C++ class name without namespaces is used (RecordName<T>()).
//
// Field types every visitor understands: std::string, bool, any integer type,
// double, vl::Time, records with Fields, std::vector<T>, NullableList<T>
// (std::optional<std::vector<T>>: nullopt is JSON null, an engaged empty list
// is []), std::optional<Record> (nullopt is JSON null),
// std::map<std::string, T> (written in key byte order) and Shared<Record>
// (written, hashed and printed exactly as the record it refers to).
//
// A field type of its own (say a concurrent map) takes part by providing
//   std::string JsonText() const;     // its JSON, written as is (compact)
// and optionally
//   void ReadJson(std::string_view);  // given the member's compact JSON text;
//                                     // without it the member is skipped on reading
//   std::string PrintText() const;    // its %v form; default: JsonText()
//   bool OmitFromJson() const;        // true: the member is left out of the
//                                     // JSON form (an optional setting that is
//                                     // off leaves a file as it was)
// Its change-hash contribution is its JsonText().
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vl {

template <class T>
using NullableList = std::optional<std::vector<T>>;

// A record held by reference: copies share one value, so a record that sits
// in many lists (a user as a member of many groups, a group in the group
// lists of many users) is held once. Reading goes through *, -> or the
// implicit conversion to const T&; Edit() first makes the value this
// handle's own when it is shared, so a change never shows through another
// handle. A default handle reads as T{} and allocates nothing.
//
// A handle is one pointer: the count of handles sits in the value's own
// allocation, so a membership costs 8 bytes and one allocation holds the
// value and its count.
//
// Thread-safety: handles to one value may be copied and read from several
// threads at once (the value is never changed while shared); one handle is
// not to be edited while another thread uses that same handle.
template <class T>
class Shared {
 public:
  using element_type = T;
  Shared() = default;
  Shared(T value) : p_(new Block(std::move(value))) {}  // NOLINT: implicit by design
  Shared(const Shared& other) noexcept : p_(other.p_) { retain(); }
  Shared(Shared&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Shared& operator=(const Shared& other) noexcept {
    if (p_ != other.p_) {
      other.retain();
      release();
      p_ = other.p_;
    }
    return *this;
  }
  Shared& operator=(Shared&& other) noexcept {
    if (this != &other) {
      release();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Shared() { release(); }

  const T& operator*() const { return p_ ? p_->value : empty(); }
  const T* operator->() const { return &**this; }
  operator const T&() const { return **this; }  // NOLINT: implicit by design

  // The value, for changing: copied first when another handle shares it.
  T& Edit() {
    if (!p_) {
      p_ = new Block(T{});
    } else if (p_->refs.load(std::memory_order_acquire) > 1) {
      Block* own = new Block(p_->value);
      release();
      p_ = own;
    }
    return p_->value;
  }
  // True when both handles refer to the same value (not merely equal ones).
  bool SameAs(const Shared& other) const { return p_ == other.p_; }

 private:
  struct Block {
    explicit Block(const T& v) : value(v) {}
    explicit Block(T&& v) : value(std::move(v)) {}
    std::atomic<size_t> refs{1};
    T value;
  };
  void retain() const noexcept {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
    p_ = nullptr;
  }
  static const T& empty() {
    static const T value{};
    return value;
  }
  Block* p_ = nullptr;
};

template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<Shared<T>> : std::true_type {};

namespace detail {
struct FieldProbe {
  template <class F>
  void operator()(const char*, const char*, F&) {}
};
// The C++ name of a type without namespaces or template arguments' scopes
// ("vl::User" -> "User").
std::string ShortTypeName(const std::type_info& type);
}  // namespace detail

template <class T>
concept Record = requires(T& t, detail::FieldProbe& p) { T::Fields(t, p); };

template <class T>
concept CustomField = requires(const T& t) {
  { t.JsonText() } -> std::convertible_to<std::string>;
};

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

// The record's type name (see above).
template <class T>
const std::string& RecordName() {
  static const std::string name = [] {
    if constexpr (requires { T::kTypeName; }) {
      return std::string(T::kTypeName);
    } else {
      return detail::ShortTypeName(typeid(T));
    }
  }();
  return name;
}

// Calls visit(name, key, field of a, the same field of b) for the fields of
// two records of one type, in order, until visit answers false. Answers
// whether every call answered true; false also for a record of more than
// 64 fields, which none has (it would count as different).
template <class T, class Visit>
bool AllFieldPairs(const T& a, const T& b, Visit&& visit) {
  constexpr size_t kMaxFields = 64;
  const void* peers[kMaxFields];
  size_t count = 0;
  auto collect = [&](const char*, const char*, const auto& field) {
    if (count < kMaxFields) peers[count] = &field;
    ++count;
  };
  T::Fields(b, collect);
  if (count > kMaxFields) return false;
  bool all = true;
  size_t at = 0;
  auto pair = [&](const char* name, const char* key, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    const F& peer = *static_cast<const F*>(peers[at++]);
    if (all) all = visit(name, key, field, peer);
  };
  T::Fields(a, pair);
  return all;
}

}  // namespace vl
