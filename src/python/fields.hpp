// Records declared once. A record's field table lists each field with its Python name, its
// member, the default its constructor shows and what the field is used for; from that one
// table come the constructor's signature and argument conversion, the properties, and the
// pickle state. Nothing else lists a record's fields, so a field added to the table is
// everywhere at once and a field left out of it is nowhere.
//
//   template <>
//   struct RecordFields<cfg::InstrumentConfig> {
//     static constexpr auto fields = std::make_tuple(
//         Field<&cfg::InstrumentConfig::lot_size>{"lot_size", kConfigField, "None"},
//         Field<&cfg::InstrumentConfig::stop_override>{"stop_override", kStateOnly});
//   };
//
// The state starts with a fingerprint of the table (names, element kinds and sizes, in
// order, nested records included), so bytes written by a build with another layout are
// refused instead of being read into the wrong fields. Enumerations are read back only
// below their count (EnumCount), text only as UTF-8 (common::StateReader), booleans only as
// 0 or 1: no byte string becomes a record holding a value its type cannot have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/state.hpp"
#include "python/args.hpp"
#include "python/classdef.hpp"
#include "python/convert.hpp"

namespace quillon::python {

// What a field is used for (combine with |).
inline constexpr unsigned kParam = 1u;  // a constructor parameter, in table order
inline constexpr unsigned kRead = 2u;   // a read-only property
inline constexpr unsigned kWrite = 4u;  // a read-write property
inline constexpr unsigned kState = 8u;  // part of the pickle state
inline constexpr unsigned kConfigField = kParam | kWrite | kState;
inline constexpr unsigned kResultField = kRead | kState;
inline constexpr unsigned kStateOnly = kState;

// Get:     PyObject* (*)(const Record&): the property computed instead of read as stored.
// Convert: bool (*)(PyObject*, const char* name, FieldType&): the constructor argument
//          converted by hand (a text parsed into a number, say) instead of by type.
template <auto Member, auto Get = nullptr, auto Convert = nullptr>
struct Field {
  using record = typename detail::member_of<decltype(Member)>::record;
  using type = typename detail::member_of<decltype(Member)>::field;
  static constexpr auto member = Member;
  static constexpr auto get = Get;
  static constexpr auto convert = Convert;

  const char* name;
  unsigned use;
  Default def = {};  // the constructor's default (see Default); none given: required
  const char* doc = nullptr;
};

// Specialised per record: `static constexpr auto fields = std::make_tuple(Field<...>{...}, ...)`.
template <class T>
struct RecordFields;

// Specialised per enumeration stored in a state: how many values it has (0 .. count - 1).
template <class E>
struct EnumCount;

namespace fields_detail {

// Calls f(std::integral_constant<std::size_t, I>) for each field I of T's table, so the
// callee can look the field up as a constant (`constexpr auto& field = nth<T, I>`) and
// instantiate only the code its uses need.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<T>::fields)>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<n>{});
}

template <class T, std::size_t I>
inline constexpr const auto& nth = std::get<I>(RecordFields<T>::fields);

template <class T>
constexpr std::size_t count_with(unsigned use) {
  std::size_t n = 0;
  for_each_field<T>([&](auto i) { n += (nth<T, i.value>.use & use) != 0 ? 1 : 0; });
  return n;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept HasFields = requires { RecordFields<T>::fields; };

// ---- the fingerprint -------------------------------------------------------------------

constexpr std::uint64_t mix(std::uint64_t h, std::string_view s) {
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  return (h ^ 0xFF) * 0x100000001B3ULL;  // a separator, so "ab","c" differs from "a","bc"
}
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ULL;
  return h;
}

template <class V>
constexpr std::uint64_t type_print(std::uint64_t h);

template <class T>
constexpr std::uint64_t record_print(std::uint64_t h) {
  for_each_field<T>([&](auto i) {
    constexpr const auto& field = nth<T, i.value>;
    if constexpr ((field.use & kState) != 0) {
      h = mix(h, std::string_view(field.name));
      h = type_print<typename std::remove_cvref_t<decltype(field)>::type>(h);
    }
  });
  return h;
}

template <class V>
constexpr std::uint64_t type_print(std::uint64_t h) {
  if constexpr (is_optional<V>::value) {
    return type_print<typename V::value_type>(mix(h, std::string_view("optional")));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return mix(h, std::string_view("text"));
  } else if constexpr (std::is_same_v<V, bool>) {
    return mix(h, std::string_view("bool"));
  } else if constexpr (std::is_enum_v<V>) {
    return mix(mix(h, std::string_view("enum")), std::uint64_t{EnumCount<V>::value});
  } else if constexpr (std::is_floating_point_v<V>) {
    return mix(mix(h, std::string_view("float")), std::uint64_t{sizeof(V)});
  } else if constexpr (std::is_integral_v<V>) {
    return mix(mix(mix(h, std::string_view("int")), std::uint64_t{sizeof(V)}),
               std::uint64_t{std::is_signed_v<V> ? 1u : 0u});
  } else {
    static_assert(HasFields<V>, "a nested record needs its own field table");
    return record_print<V>(mix(h, std::string_view("record")));
  }
}

// ---- values in and out of a state ------------------------------------------------------

template <class V>
void put_value(common::StateWriter& w, const V& v);
template <class V>
bool get_value(common::StateReader& r, V& v);

template <class T>
void put_fields(common::StateWriter& w, const T& record) {
  for_each_field<T>([&](auto i) {
    constexpr const auto& field = nth<T, i.value>;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr ((field.use & kState) != 0) put_value(w, record.*F::member);
  });
}
template <class T>
bool get_fields(common::StateReader& r, T& record) {
  bool ok = true;
  for_each_field<T>([&](auto i) {
    constexpr const auto& field = nth<T, i.value>;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr ((field.use & kState) != 0) {
      if (ok) ok = get_value(r, record.*F::member);
    }
  });
  return ok;
}

template <class V>
void put_value(common::StateWriter& w, const V& v) {
  if constexpr (is_optional<V>::value) {
    w.put(v.has_value());
    if (v) put_value(w, *v);
  } else if constexpr (std::is_same_v<V, std::string> || std::is_arithmetic_v<V> ||
                       std::is_enum_v<V>) {
    w.put(v);
  } else {
    put_fields(w, v);
  }
}
template <class V>
bool get_value(common::StateReader& r, V& v) {
  if constexpr (is_optional<V>::value) {
    bool present = false;
    if (!r.get(present)) return false;
    if (!present) {
      v.reset();
      return true;
    }
    typename V::value_type inner{};
    if (!get_value(r, inner)) return false;
    v = std::move(inner);
    return true;
  } else if constexpr (std::is_enum_v<V>) {
    return r.get_enum(v, EnumCount<V>::value);
  } else if constexpr (std::is_same_v<V, std::string> || std::is_arithmetic_v<V>) {
    return r.get(v);
  } else {
    return get_fields(r, v);
  }
}

}  // namespace fields_detail

// The fingerprint of T's state layout.
template <class T>
inline constexpr std::uint64_t state_fingerprint =
    fields_detail::record_print<T>(0xCBF29CE484222325ULL);

// T's state: its fingerprint, then every kState field in table order.
template <class T>
void encode_fields(const T& record, common::StateWriter& w) {
  w.put(state_fingerprint<T>);
  fields_detail::put_fields(w, record);
}
template <class T>
bool decode_fields(common::StateReader& r, T& record) {
  std::uint64_t print = 0;
  return r.get(print) && print == state_fingerprint<T> && fields_detail::get_fields(r, record);
}

// The constructor signature: the kParam fields in table order.
template <class T>
constexpr auto field_signature(const char* name) {
  constexpr std::size_t n = fields_detail::count_with<T>(kParam);
  if constexpr (n == 0) {
    return Signature<0>{name};
  } else {
    Signature<n> sig{name, {}};
    std::size_t k = 0;
    fields_detail::for_each_field<T>([&](auto i) {
      constexpr const auto& field = fields_detail::nth<T, i.value>;
      if constexpr ((field.use & kParam) != 0) {
        sig.params[k++] = Param{field.name, field.def};
      }
    });
    return sig;
  }
}

// Builds T from its constructor arguments: each given argument converted, in parameter
// order, into its field, and each other field given the table's default.
template <class T, const auto& Sig>
std::optional<T> construct_from_fields(PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  constexpr std::size_t n = fields_detail::count_with<T>(kParam);
  PyObject* bound[n > 0 ? n : 1];
  if (!bind_args(Sig.view(), args, nargs, kwnames, bound)) return std::nullopt;
  T record{};
  std::size_t k = 0;
  bool ok = true;
  fields_detail::for_each_field<T>([&](auto i) {
    constexpr const auto& field = fields_detail::nth<T, i.value>;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr ((field.use & kParam) != 0) {
      PyObject* given = bound[k++];
      if (!ok) return;
      if (given == nullptr) {
        ok = detail::put_default(field.def, field.name, record.*F::member);
      } else if constexpr (F::convert != nullptr) {
        ok = F::convert(given, field.name, record.*F::member);
      } else {
        ok = convert(given, field.name, record.*F::member);
      }
    }
  });
  if (!ok) return std::nullopt;
  return record;
}

// The properties of T's class: each kRead/kWrite field in table order.
template <class T>
ClassDef<T>& add_field_properties(ClassDef<T>& def) {
  fields_detail::for_each_field<T>([&](auto i) {
    constexpr const auto& field = fields_detail::nth<T, i.value>;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr ((field.use & (kRead | kWrite)) == 0) {
      return;
    } else if constexpr (F::get != nullptr) {
      def.template getter<F::get>(field.name, field.doc);
    } else if constexpr ((field.use & kWrite) != 0) {
      def.template property<F::member>(field.name, field.doc);
    } else {
      def.template readonly<F::member>(field.name, field.doc);
    }
  });
  return def;
}

}  // namespace quillon::python
