// The CBOR writer and the CBOR and text readers of the configuration records,
// driven by their field tables (VisitFields). Include only from .cc files.
//
// Writing leaves a field out when it is unset: empty text, an absent
// optional, an absent or empty list or map, and a non-optional record whose
// fields are all unset. A present optional record or truth value is written
// even when it is empty or false. Reading keeps an explicitly empty list or
// map apart from a missing one; a null reads as absent.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/resource/cbor.h"
#include "common/resource/textform.h"
#include "common/xerrors/errors.h"
#include "protos/resource/commonconf/records.h"

namespace kelto::commonconf::codec {

using resource::CborReader;
using resource::CborWriter;

// Accepts a field of whatever type and does nothing with it, so that the Record concept below has
// a visitor to name.
struct NoopVisitor {
  template <class F>
  void operator()(uint64_t, std::string_view, F&) const {}
};

// A type is a record once a VisitFields overload accepts it, so a new record needs a field table
// and no change here.
template <class T>
concept Record = requires(T& t) { VisitFields(t, NoopVisitor{}); };
template <class T>
concept TextMap = requires { typename T::mapped_type; } && std::is_same_v<typename T::key_type, std::string>;
// std::string also has value_type and push_back, so it must be ruled out by name or text would
// match as a list of characters.
template <class T>
concept List = !std::is_same_v<T, std::string> && !TextMap<T> && requires(T& t) {
  typename T::value_type;
  t.push_back(std::declval<typename T::value_type>());
};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

// The tables visit mutable records; writing only reads through them.
template <Record R, class V>
void VisitConst(const R& r, V&& v) {
  // The cast holds only while the visitor takes its fields by const reference, as both callers
  // here do. Writing through it to an object defined const would be undefined behaviour.
  VisitFields(const_cast<R&>(r), std::forward<V>(v));
}

template <class T>
bool IsSet(const T& v);

template <Record R>
bool AnySet(const R& r) {
  bool any = false;
  // A table visit cannot stop early, so the remaining fields are still visited after a hit, but
  // `any ||` spares them the IsSet call.
  VisitConst(r, [&](uint64_t, std::string_view, const auto& f) { any = any || IsSet(f); });
  return any;
}

template <class T>
bool IsSet(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return !v.empty();
  } else if constexpr (IsOptional<T>::value) {
    using U = typename T::value_type;
    if (!v) return false;
    // A present but empty list counts as unset, while a present false or empty record falls
    // through to true. A redaction whose allow_list is present with empty filters is therefore
    // written as key 1 holding an empty map.
    if constexpr (List<U> || TextMap<U>) return !v->empty();
    return true;
  } else {
    // Stops the build for a bare bool or bare list as a record field: neither has a rule here for
    // being unset, so they must be wrapped in std::optional.
    static_assert(Record<T>);
    return AnySet(v);
  }
}

template <class T>
void Put(CborWriter& w, const T& v);

template <Record R>
void PutRecord(CborWriter& w, const R& r) {
  resource::CborMapBuilder b;
  // Which fields are set is known only during the visit, so each value is encoded into its own
  // buffer and the finished map goes to `w` at the end.
  VisitConst(r, [&](uint64_t key, std::string_view, const auto& f) {
    if (!IsSet(f)) return;
    CborWriter sub;
    Put(sub, f);
    b.Add(key, std::move(sub.buffer()));
  });
  b.WriteTo(w);
}

template <class T>
void Put(CborWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.Text(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (IsOptional<T>::value) {
    // Dereferences without a check. For a record field this holds because PutRecord calls IsSet
    // first; optionals inside a list or map would have no such check.
    Put(w, *v);
  } else if constexpr (TextMap<T>) {
    resource::CborMapBuilder b;
    for (const auto& [k, e] : v) {
      CborWriter sub;
      // Map entries are not filtered by IsSet: an identity with no subjects is still written, as
      // its key with an empty map.
      Put(sub, e);
      b.AddText(k, std::move(sub.buffer()));
    }
    b.WriteTo(w);
  } else if constexpr (List<T>) {
    w.Array(v.size());
    // Every element must write exactly one item, even an empty one, to match the count already
    // given to Array.
    for (const auto& e : v) Put(w, e);
  } else {
    PutRecord(w, v);
  }
}

template <class T>
xerrors::Error Get(CborReader& r, T* out);

template <Record R>
xerrors::Error GetRecord(CborReader& r, R* out) {
  // A null leaves the record as it was, and so do fields missing from the map. Fields are filled
  // in place, so an error can leave earlier ones already changed.
  if (r.ReadNull()) return {};
  return r.ForEachMapEntry([&](bool is_num, uint64_t key, std::string&) -> xerrors::Error {
    bool handled = false;
    xerrors::Error err;
    if (is_num) {
      VisitFields(*out, [&](uint64_t k, std::string_view field, auto& f) {
        if (handled || k != key) return;
        handled = true;
        // Each nested record adds its own field name to an error on the way out, which shows where
        // in the input the value was.
        err = xerrors::Wrapf(Get(r, &f), "%s", field);
      });
    }
    // The entry's value must be consumed either way. Text keys and unknown numbers are skipped,
    // which lets older readers accept records with added fields.
    return handled ? err : r.Skip();
  });
}

template <class T>
xerrors::Error Get(CborReader& r, T* out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (r.ReadNull()) return {};
    return r.ReadText(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (r.ReadNull()) return {};
    return r.ReadBool(out);
  } else if constexpr (IsOptional<T>::value) {
    // Null has to be caught before the inner read, which would accept it, leave `v` at its default
    // and so turn an absent value into a present empty one.
    if (r.ReadNull()) {
      out->reset();
      return {};
    }
    typename T::value_type v{};
    if (xerrors::Error err = Get(r, &v)) return err;
    *out = std::move(v);
    return {};
  } else if constexpr (TextMap<T>) {
    if (r.ReadNull()) return {};
    // Filled aside and moved in at the end: a failed read leaves `*out` unchanged, and a good one
    // replaces the old entries instead of merging with them.
    T m;
    if (xerrors::Error err = r.ForEachTextKey("map key of type string", [&](std::string& key) -> xerrors::Error {
          typename T::mapped_type v{};
          if (xerrors::Error e = Get(r, &v)) return e;
          m.insert_or_assign(std::move(key), std::move(v));
          return {};
        })) {
      return err;
    }
    *out = std::move(m);
    return {};
  } else if constexpr (List<T>) {
    if (r.ReadNull()) return {};
    T list;
    if (xerrors::Error err = r.ForEachElement([&]() -> xerrors::Error {
          // A null element keeps this default and is still appended, so the text list ["a", null]
          // reads as "a" followed by empty text.
          typename T::value_type v{};
          if (xerrors::Error e = Get(r, &v)) return e;
          list.push_back(std::move(v));
          return {};
        })) {
      return err;
    }
    *out = std::move(list);
    return {};
  } else {
    return GetRecord(r, out);
  }
}

template <class T>
xerrors::Error GetText(const nlohmann::json& j, std::string_view name, T* out);

template <Record R>
xerrors::Error GetTextRecord(const nlohmann::json& j, R* out) {
  return resource::ForEachMember(j, "record", [&](const std::string& member, const nlohmann::json& v) {
    xerrors::Error err;
    VisitFields(*out, [&](uint64_t, std::string_view field, auto& f) {
      // Members that match no table name leave `err` empty and are ignored. Nothing needs skipping
      // as in CBOR, because the JSON is already parsed.
      if (field == member) err = xerrors::Wrapf(GetText(v, field, &f), "%s", field);
    });
    return err;
  });
}

template <class T>
xerrors::Error GetText(const nlohmann::json& j, std::string_view name, T* out) {
  // These types must be tested before the general optional branch: an optional bool would
  // otherwise be unwrapped to a bare bool, for which no branch below compiles.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> ||
                std::is_same_v<T, std::optional<bool>> || std::is_same_v<T, std::optional<TextList>>) {
    return resource::TextField(j, name, out);
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out->reset();
      return {};
    }
    typename T::value_type v{};
    if (xerrors::Error err = GetText(j, name, &v)) return err;
    *out = std::move(v);
    return {};
  } else if constexpr (TextMap<T>) {
    if (j.is_null()) return {};
    if (!j.is_object()) return resource::TextMismatch(j, "map");
    T m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      // Values are read under the name of the field that holds the map, not under their own key;
      // list elements below do the same.
      if (xerrors::Error err = GetText(it.value(), name, &v)) return err;
      m.insert_or_assign(it.key(), std::move(v));
    }
    *out = std::move(m);
    return {};
  } else if constexpr (List<T>) {
    if (j.is_null()) return {};
    if (!j.is_array()) return resource::TextMismatch(j, "list");
    T list;
    for (const auto& e : j) {
      typename T::value_type v{};
      if (xerrors::Error err = GetText(e, name, &v)) return err;
      list.push_back(std::move(v));
    }
    *out = std::move(list);
    return {};
  } else {
    return GetTextRecord(j, out);
  }
}

}  // namespace kelto::commonconf::codec
