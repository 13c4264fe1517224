// Typed log fields and the encoders that objects and arrays write themselves
// to. A Field refers to the caller's data and lives only for the log call it
// is built for: it is a few words on the stack, and building one allocates
// nothing. A logger's With encodes its fields at once, so nothing it was given
// needs to outlive that call.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/core/duration.h"
#include "common/core/format.h"
#include "common/core/truncate.h"
#include "common/xerrors/errors.h"

namespace kelto::xlog {

// Levels, lowest first. kOff is above every level: a logger at kOff writes
// nothing.
enum class Level : int8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4, kOff = 5 };

// "debug", "info", "warn", "error", "fatal" ("off" for kOff).
std::string_view LevelName(Level l);

class ObjectEncoder;
class ArrayEncoder;

// A type that logs itself as a JSON object.
template <class T>
concept ObjectMarshaler = requires(const T& t, ObjectEncoder& enc) {
  { t.MarshalLogObject(enc) } -> std::same_as<xerrors::Error>;
};
// A type that logs itself as a JSON array.
template <class T>
concept ArrayMarshaler = requires(const T& t, ArrayEncoder& enc) {
  { t.MarshalLogArray(enc) } -> std::same_as<xerrors::Error>;
};

namespace internal {
class Writer;
using ObjectFn = xerrors::Error (*)(const void*, ObjectEncoder&);
using ArrayFn = xerrors::Error (*)(const void*, ArrayEncoder&);
}  // namespace internal

class Field {
 public:
  enum class Type : uint8_t {
    kSkip,  // writes nothing (an absent error)
    kString,
    kInt,
    kUint,
    kBool,
    kDuration,
    kTime,
    kError,
    kStrings,
    kObject,
    kArray,
  };

  constexpr Field() : key_(), type_(Type::kSkip), i_(0) {}

  std::string_view key() const { return key_; }
  Type type() const { return type_; }

 private:
  friend class internal::Writer;
  friend Field String(std::string_view, std::string_view);
  friend Field Int64(std::string_view, int64_t);
  friend Field Uint64(std::string_view, uint64_t);
  friend Field Bool(std::string_view, bool);
  friend Field Duration(std::string_view, core::Duration);
  friend Field Time(std::string_view, std::chrono::system_clock::time_point);
  friend Field NamedError(std::string_view, const xerrors::Error&);
  friend Field Strings(std::string_view, std::span<const std::string>);
  template <class T>
  friend Field Object(std::string_view, const T&);
  template <class T>
  friend Field Array(std::string_view, const T&);

  struct Str {
    const char* p;
    size_t n;
  };
  struct Erased {
    const void* obj;
    void (*fn)();
  };
  struct StrList {
    const std::string* p;
    size_t n;
  };

  std::string_view key_;
  Type type_;
  union {
    int64_t i_;
    uint64_t u_;
    bool b_;
    Str s_;
    const xerrors::Error* err_;
    Erased m_;
    StrList strs_;
  };
};
static_assert(std::is_trivially_copyable_v<Field>);

inline Field String(std::string_view key, std::string_view v) {
  Field f;
  f.key_ = key;
  f.type_ = Field::Type::kString;
  f.s_ = {v.data(), v.size()};
  return f;
}
inline Field Int64(std::string_view key, int64_t v) {
  Field f;
  f.key_ = key;
  f.type_ = Field::Type::kInt;
  f.i_ = v;
  return f;
}
inline Field Uint64(std::string_view key, uint64_t v) {
  Field f;
  f.key_ = key;
  f.type_ = Field::Type::kUint;
  f.u_ = v;
  return f;
}
inline Field Int(std::string_view key, int64_t v) {
  return Int64(key, v);
}
inline Field Int32(std::string_view key, int32_t v) {
  return Int64(key, v);
}
inline Field Uint32(std::string_view key, uint32_t v) {
  return Uint64(key, v);
}
inline Field Bool(std::string_view key, bool v) {
  Field f;
  f.key_ = key;
  f.type_ = Field::Type::kBool;
  f.b_ = v;
  return f;
}
// Seconds with a fraction in JSON (1.5), Go's text in the console form (1.5s).
inline Field Duration(std::string_view key, core::Duration d) {
  Field f;
  f.key_ = key;
  f.type_ = Field::Type::kDuration;
  f.i_ = d.count();
  return f;
}
// Seconds since the Unix epoch in JSON, ISO 8601 in the console form.
inline Field Time(std::string_view key, std::chrono::system_clock::time_point t) {
  Field f;
  f.key_ = key;
  f.type_ = Field::Type::kTime;
  f.i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return f;
}
// The error's message under key; nothing at all for an empty error.
inline Field NamedError(std::string_view key, const xerrors::Error& err) {
  Field f;
  f.key_ = key;
  if (err) {
    f.type_ = Field::Type::kError;
    f.err_ = &err;
  }
  return f;
}
// The error's message under "error"; nothing at all for an empty error.
inline Field Err(const xerrors::Error& err) {
  return NamedError("error", err);
}
// A list of texts as a JSON array.
inline Field Strings(std::string_view key, std::span<const std::string> v) {
  Field f;
  f.key_ = key;
  f.type_ = Field::Type::kStrings;
  f.strs_ = {v.data(), v.size()};
  return f;
}
// The whole length of a list cut by core::TruncateList; nothing for a list
// logged whole.
inline Field ListCount(std::string_view key, const core::TruncatedList& l) {
  return l.Truncated() ? Uint64(key, l.count) : Field();
}
// An object written through its MarshalLogObject. When marshalling fails,
// what was written stays and "<key>Error" holds the failure's message.
template <class T>
Field Object(std::string_view key, const T& v) {
  static_assert(ObjectMarshaler<T>, "Object needs xerrors::Error MarshalLogObject(ObjectEncoder&) const");
  Field f;
  f.key_ = key;
  f.type_ = Field::Type::kObject;
  internal::ObjectFn fn = [](const void* p, ObjectEncoder& e) { return static_cast<const T*>(p)->MarshalLogObject(e); };
  f.m_ = {&v, reinterpret_cast<void (*)()>(fn)};
  return f;
}
// An array written through its MarshalLogArray (failures as for Object).
template <class T>
Field Array(std::string_view key, const T& v) {
  static_assert(ArrayMarshaler<T>, "Array needs xerrors::Error MarshalLogArray(ArrayEncoder&) const");
  Field f;
  f.key_ = key;
  f.type_ = Field::Type::kArray;
  internal::ArrayFn fn = [](const void* p, ArrayEncoder& e) { return static_cast<const T*>(p)->MarshalLogArray(e); };
  f.m_ = {&v, reinterpret_cast<void (*)()>(fn)};
  return f;
}

// Adapters that make a callable a marshaler:
//   xlog::Object("peer", xlog::ObjectFunc([&](xlog::ObjectEncoder& e) {
//     e.AddString("id", id); return xerrors::Error(); }))
template <class F>
struct ObjectFunc {
  F f;
  xerrors::Error MarshalLogObject(ObjectEncoder& e) const { return f(e); }
};
template <class F>
ObjectFunc(F) -> ObjectFunc<F>;
template <class F>
struct ArrayFunc {
  F f;
  xerrors::Error MarshalLogArray(ArrayEncoder& e) const { return f(e); }
};
template <class F>
ArrayFunc(F) -> ArrayFunc<F>;

// Where an object writes its keys. Keys and texts are escaped as JSON.
class ObjectEncoder {
 public:
  void AddString(std::string_view key, std::string_view v);
  void AddInt64(std::string_view key, int64_t v);
  void AddUint64(std::string_view key, uint64_t v);
  void AddBool(std::string_view key, bool v);
  void AddFloat64(std::string_view key, double v);
  void AddDuration(std::string_view key, core::Duration d);
  void AddTime(std::string_view key, std::chrono::system_clock::time_point t);
  void AddStrings(std::string_view key, std::span<const std::string> v);
  // Any field (errors, stringers, nested objects and arrays).
  void AddField(const Field& f);
  template <ObjectMarshaler T>
  xerrors::Error AddObject(std::string_view key, const T& v) {
    return AddObjectErased(
        key, &v, [](const void* p, ObjectEncoder& e) { return static_cast<const T*>(p)->MarshalLogObject(e); });
  }
  template <ArrayMarshaler T>
  xerrors::Error AddArray(std::string_view key, const T& v) {
    return AddArrayErased(key, &v,
                          [](const void* p, ArrayEncoder& e) { return static_cast<const T*>(p)->MarshalLogArray(e); });
  }

 private:
  friend class internal::Writer;
  explicit ObjectEncoder(internal::Writer& w) : w_(w) {}
  xerrors::Error AddObjectErased(std::string_view key, const void* obj, internal::ObjectFn fn);
  xerrors::Error AddArrayErased(std::string_view key, const void* obj, internal::ArrayFn fn);
  internal::Writer& w_;
};

// Where an array writes its elements.
class ArrayEncoder {
 public:
  void AppendString(std::string_view v);
  void AppendInt64(int64_t v);
  void AppendUint64(uint64_t v);
  void AppendBool(bool v);
  void AppendFloat64(double v);
  void AppendDuration(core::Duration d);
  void AppendTime(std::chrono::system_clock::time_point t);
  template <ObjectMarshaler T>
  xerrors::Error AppendObject(const T& v) {
    return AppendObjectErased(
        &v, [](const void* p, ObjectEncoder& e) { return static_cast<const T*>(p)->MarshalLogObject(e); });
  }
  template <ArrayMarshaler T>
  xerrors::Error AppendArray(const T& v) {
    return AppendArrayErased(
        &v, [](const void* p, ArrayEncoder& e) { return static_cast<const T*>(p)->MarshalLogArray(e); });
  }

 private:
  friend class internal::Writer;
  explicit ArrayEncoder(internal::Writer& w) : w_(w) {}
  xerrors::Error AppendObjectErased(const void* obj, internal::ObjectFn fn);
  xerrors::Error AppendArrayErased(const void* obj, internal::ArrayFn fn);
  internal::Writer& w_;
};

}  // namespace kelto::xlog
