// Go-style formatting ("%s", "%v", "%q", "%d", "%x", "%w", "%+v", "%.f",
// "%[1]s", "%%"): messages, log lines and errors of this system are written in
// that notation, and several peers and tests compare the exact texts.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace kelto::core {

// A type that prints itself: String() for %s/%v, and optionally Detailed()
// for %+v.
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept DetailedStringer = Stringer<T> && requires(const T& t) {
  { t.Detailed() } -> std::convertible_to<std::string>;
};

// One formatting argument, type-erased without allocation. It refers to the
// caller's value, so it lives only for the formatting call.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kString, kDuration, kStrings, kStringer };

  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::kInt), i_(v), type_(&typeid(T)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(v), type_(&typeid(T)) {}
  template <class T>
    requires std::is_enum_v<T>
  FmtArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)), type_(&typeid(T)) {}
  FmtArg(char c) : kind_(Kind::kInt), i_(c), type_(&typeid(char)) {}
  FmtArg(double v) : kind_(Kind::kDouble), d_(v), type_(&typeid(double)) {}
  FmtArg(float v) : kind_(Kind::kDouble), d_(v), type_(&typeid(float)) {}
  FmtArg(bool v) : kind_(Kind::kBool), b_(v), type_(&typeid(bool)) {}
  FmtArg(std::string_view v) : kind_(Kind::kString), s_(v), type_(&typeid(std::string)) {}
  FmtArg(const std::string& v) : kind_(Kind::kString), s_(v), type_(&typeid(std::string)) {}
  FmtArg(const char* v) : kind_(Kind::kString), s_(v ? v : "<nil>"), type_(&typeid(std::string)) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
        type_(&typeid(std::chrono::nanoseconds)) {}
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), strs_(&v), type_(&typeid(v)) {}
  template <Stringer T>
  FmtArg(const T& v) : kind_(Kind::kStringer), obj_(&v), type_(&typeid(T)) {
    str_ = [](const void* p, bool detailed) -> std::string {
      const T& t = *static_cast<const T*>(p);
      if constexpr (DetailedStringer<T>) {
        if (detailed) return t.Detailed();
      }
      return t.String();
    };
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  const std::vector<std::string>& strs() const { return *strs_; }
  std::string str(bool detailed) const { return str_(obj_, detailed); }
  const std::type_info& type() const { return *type_; }
  const void* object() const { return obj_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
  };
  std::string_view s_;
  const std::vector<std::string>* strs_ = nullptr;
  const void* obj_ = nullptr;
  std::string (*str_)(const void*, bool) = nullptr;
  const std::type_info* type_;
};

// Formats with Go's verbs. When `wrapped` is given, it receives the indices
// of the arguments consumed by "%w".
std::string SprintfV(std::string_view fmt, std::span<const FmtArg> args, std::vector<size_t>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfV(fmt, {});
  } else {
    const FmtArg arr[] = {FmtArg(args)...};
    return SprintfV(fmt, arr);
  }
}

// Go's strconv.Quote: double quotes, escapes for control characters,
// backslash and quote, "\x" for bytes that are not valid UTF-8.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Demangled C++ name of a type, used for "%T".
std::string TypeName(const std::type_info& t);

}  // namespace kelto::core
