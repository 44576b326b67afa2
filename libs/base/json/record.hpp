// Declaring records: the one place where a C++ type says how it looks as
// JSON. Include this header beside a record's definition and declare it once;
// read<T>, write and to_value (codec.hpp) then handle it with the engine's
// reading rules and error texts.
//
//   struct ChatRef {
//     std::string chat_id;
//     std::optional<std::string> device_id;
//     bool archived = false;
//   };
//   TESSARIN_JSON_RECORD(ChatRef, "ChatRef",
//     (chat_id, "chatId", required),
//     (device_id, "deviceId", optional),
//     (archived, "archived", defaulted));
//
// See README.md in this folder for presences, options, enumerations, unions
// and flattened parts. A declaration builds constant tables of field
// descriptions; the reading and writing code is compiled once, in this
// library, not in every file that declares a record.
//
// Declarations are constant data: safe to use from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.hpp"

namespace tessarin::json {

// A map that keeps its keys in the order they were read or inserted, for
// "map of string to T" fields whose order matters.
template <class T>
struct OrderedMap {
  using mapped_type = T;
  std::vector<std::pair<std::string, T>> entries;

  const T* find(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
  // The value under `key`, appended default-constructed when missing.
  T& operator[](std::string_view key) {
    for (auto& [k, v] : entries)
      if (k == key) return v;
    return entries.emplace_back(std::string(key), T{}).second;
  }
  std::size_t size() const noexcept { return entries.size(); }
  bool empty() const noexcept { return entries.empty(); }
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;
};

// ---- Descriptions (built by the declaration macros, read by the codec) ----

enum class TypeKind : std::uint8_t {
  Bool, String, UInt, Int, F32, F64, Value, Optional, List, Map, Record, Enum, Union, Text
};

struct TypeDesc;
struct RecordDesc;
struct EnumDesc;
struct UnionDesc;
using TypeRef = const TypeDesc& (*)();

// When a field may be left out, and what it then holds.
enum class Presence : std::uint8_t {
  required,        // key must be given
  optional,        // std::optional: missing or null is absent; the array form still needs its element
  defaulted,       // missing keeps the member's initial value; null is read like any other value
  default_absent,  // std::optional: missing, null or a missing trailing element is absent
  nullable,        // std::optional<Value>: missing is absent, null is kept as a null value
  flatten,         // a record or map read from the same object (group or collect-rest)
};

struct OptionalOps {
  void* (*emplace)(void*);
  void (*reset)(void*);
  const void* (*get)(const void*);  // nullptr when empty
};

struct ListOps {
  std::size_t element_size;
  // Empties the list and makes room: a list read replaces the field's
  // initial value (a defaulted list with a non-empty default) instead of
  // adding to it.
  void (*reserve)(void*, std::size_t);
  void* (*emplace_back)(void*);
  std::size_t (*size)(const void*);
  const void* (*at)(const void*, std::size_t);
};

struct MapOps {
  using Visit = void (*)(void* context, std::string_view key, const void* value);
  void* (*slot)(void*, std::string&& key);  // the value under key, created when missing
  void (*for_each)(const void*, Visit, void* context);
  // Room for `n` entries before they are read, for a map held in one array
  // (grown entry by entry it is moved again and again); null for the others.
  void (*reserve)(void*, std::size_t) = nullptr;
};

// A type read from a JSON string by its own rule (an address, a time).
struct TextOps {
  // Parses `text` into the object at `out`; on failure sets `error` to the
  // type's own message and returns false.
  bool (*parse)(std::string&& text, void* out, std::string& error);
  void (*format)(const void*, std::string& out);
};

struct TypeDesc {
  TypeKind kind;
  std::string_view word{};  // the expected text of a scalar ("u16", "a string")
  std::uint8_t bytes = 0;   // width of an integer type
  TypeRef inner = nullptr;  // element type of optionals, lists and maps
  const OptionalOps* optional = nullptr;
  const ListOps* list = nullptr;
  const MapOps* map = nullptr;
  const RecordDesc& (*record)() = nullptr;
  const EnumDesc& (*enumeration)() = nullptr;
  const UnionDesc& (*variants)() = nullptr;
  const TextOps& (*text)() = nullptr;
};

struct FieldDesc {
  std::string_view key{};
  std::string_view alias{};  // a second key the field answers to, or empty
  Presence presence = Presence::required;
  bool write_null = false;   // an absent value is written as null instead of left out
  bool keyed_only = false;   // read and written by key only: no position of the array form
  std::string_view word{};   // replaces the type's expected text (e.g. "usize")
  TypeRef type = nullptr;
  void* (*get)(void*) = nullptr;
  const void* (*cget)(const void*) = nullptr;
  bool (*is_default)(const void* record) = nullptr;  // set for skip_default fields
};

struct RecordOptions {
  bool deny_unknown = false;  // an unknown key fails with "unknown field `k`, expected ..."
  bool write_nulls = false;   // every absent optional is written as null (registry rows)
  constexpr RecordOptions operator|(RecordOptions o) const {
    return {deny_unknown || o.deny_unknown, write_nulls || o.write_nulls};
  }
};

struct RecordDesc {
  std::string_view name;  // as messages print it: "struct NAME"
  std::span<const FieldDesc> fields;
  RecordOptions options;
};

struct EnumDesc {
  std::span<const std::string_view> names;  // wire names, in declaration order
  std::span<const std::int64_t> values;     // the enumerators, same order
  std::uint8_t bytes;
  bool is_signed;
};

struct VariantDesc {
  std::string_view wire{};  // the tag naming this variant (empty for untagged unions)
  TypeRef type = nullptr;
};

struct UnionDesc {
  std::string_view name;
  std::string_view tag;  // the tag key; empty for an untagged union
  std::span<const VariantDesc> variants;
  void* (*emplace)(void*, std::size_t index);
  std::size_t (*index)(const void*);
  const void* (*get)(const void*);
};

// Scalar descriptions, defined once in the library.
const TypeDesc& bool_type();
const TypeDesc& string_type();
const TypeDesc& value_type();
const TypeDesc& f32_type();
const TypeDesc& f64_type();
const TypeDesc& uint_type(std::size_t bytes);
const TypeDesc& int_type(std::size_t bytes);

template <class T>
const TypeDesc& type_of();

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
// A map keyed by text in key order (std::map, a flat map), or an OrderedMap.
template <class T>
concept sorted_text_map = std::same_as<typename T::key_type, std::string> &&
                          requires { typename T::key_compare; typename T::mapped_type; };
template <class T> struct is_map : std::bool_constant<sorted_text_map<T>> {};
template <class T> struct is_map<OrderedMap<T>> : std::true_type {};

template <class T>
concept declared_record = requires { tessarin_json_record(static_cast<const T*>(nullptr)); };
template <class T>
concept declared_enum = requires { tessarin_json_enum(static_cast<const T*>(nullptr)); };
template <class T>
concept declared_union = requires { tessarin_json_union(static_cast<const T*>(nullptr)); };
template <class T>
concept declared_text = requires { tessarin_json_text(static_cast<const T*>(nullptr)); };

template <class T> const RecordDesc& record_of() { return tessarin_json_record(static_cast<const T*>(nullptr)); }
template <class T> const EnumDesc& enum_of() { return tessarin_json_enum(static_cast<const T*>(nullptr)); }
template <class T> const UnionDesc& union_of() { return tessarin_json_union(static_cast<const T*>(nullptr)); }
template <class T> const TextOps& text_of() { return tessarin_json_text(static_cast<const T*>(nullptr)); }

template <class O>
inline constexpr OptionalOps optional_ops{
    [](void* p) -> void* { return &static_cast<O*>(p)->emplace(); },
    [](void* p) { static_cast<O*>(p)->reset(); },
    [](const void* p) -> const void* {
      const auto& o = *static_cast<const O*>(p);
      return o ? &*o : nullptr;
    }};

template <class L>
inline constexpr ListOps list_ops{
    sizeof(typename L::value_type),
    [](void* p, std::size_t n) {
      static_cast<L*>(p)->clear();
      static_cast<L*>(p)->reserve(n);
    },
    [](void* p) -> void* { return &static_cast<L*>(p)->emplace_back(); },
    [](const void* p) { return static_cast<const L*>(p)->size(); },
    [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const L*>(p))[i]; }};

template <class M>
inline constexpr MapOps map_ops{
    [](void* p, std::string&& key) -> void* {
      // Keys arrive once each (an object holds each key once), so an ordered
      // map appends without looking for the key.
      if constexpr (requires { static_cast<M*>(p)->entries; })
        return &static_cast<M*>(p)->entries.emplace_back(std::move(key), typename M::mapped_type{}).second;
      else
        return &(*static_cast<M*>(p))[std::move(key)];
    },
    [](const void* p, MapOps::Visit visit, void* context) {
      if constexpr (requires { static_cast<const M*>(p)->entries; }) {
        for (const auto& [k, v] : static_cast<const M*>(p)->entries) visit(context, k, &v);
      } else {
        for (const auto& [k, v] : *static_cast<const M*>(p)) visit(context, k, &v);
      }
    },
    [] {
      void (*reserve)(void*, std::size_t) = nullptr;
      if constexpr (requires(M& m) { m.reserve(std::size_t{}); })
        reserve = [](void* p, std::size_t n) { static_cast<M*>(p)->reserve(n); };
      return reserve;
    }()};

// The std::variant a declared union derives from.
template <class... A>
std::variant<A...> variant_base_of(const std::variant<A...>*);
template <class U>
using variant_base = decltype(variant_base_of(static_cast<const U*>(nullptr)));

template <class U, std::size_t... I>
void* variant_emplace_at(void* p, std::size_t index, std::index_sequence<I...>) {
  using Base = variant_base<U>;
  using Emplace = void* (*)(void*);
  static constexpr Emplace table[] = {
      [](void* q) -> void* { return &static_cast<Base*>(static_cast<U*>(q))->template emplace<I>(); }...};
  return table[index](p);
}

template <class U>
void* variant_emplace(void* p, std::size_t index) {
  return variant_emplace_at<U>(p, index, std::make_index_sequence<std::variant_size_v<variant_base<U>>>{});
}

template <class U>
std::size_t variant_index(const void* p) {
  return static_cast<const variant_base<U>*>(static_cast<const U*>(p))->index();
}

template <class U>
const void* variant_get(const void* p) {
  return std::visit([](const auto& alternative) -> const void* { return &alternative; },
                    *static_cast<const variant_base<U>*>(static_cast<const U*>(p)));
}

template <class V> struct untagged_list;
template <class... A>
struct untagged_list<std::variant<A...>> {
  static constexpr VariantDesc list[] = {VariantDesc{{}, &type_of<A>}...};
};

// Checks that a tagged union lists its alternatives in the variant's order,
// each of them a declared record. Both lists end with void so that the macro
// can write a trailing comma.
template <class... T> struct type_list {};
template <class V> struct alternatives_with_end;
template <class... A>
struct alternatives_with_end<std::variant<A...>> {
  using type = type_list<A..., void>;
  static constexpr bool all_records = (declared_record<A> && ...);
};

template <class> struct member_traits;
template <class C, class F>
struct member_traits<F C::*> {
  using record = C;
  using field = F;
};

}  // namespace detail

template <class T>
const TypeDesc& type_of() {
  using detail::is_map, detail::is_optional, detail::is_vector;
  if constexpr (std::is_same_v<T, bool>) {
    return bool_type();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string_type();
  } else if constexpr (std::is_same_v<T, Value>) {
    return value_type();
  } else if constexpr (std::is_same_v<T, float>) {
    return f32_type();
  } else if constexpr (std::is_same_v<T, double>) {
    return f64_type();
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "char is no JSON type; use std::string or an integer type");
    if constexpr (std::is_signed_v<T>) return int_type(sizeof(T));
    else return uint_type(sizeof(T));
  } else if constexpr (is_optional<T>::value) {
    static constexpr TypeDesc desc{.kind = TypeKind::Optional,
                                   .inner = &type_of<typename T::value_type>,
                                   .optional = &detail::optional_ops<T>};
    return desc;
  } else if constexpr (is_vector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, bool>, "std::vector<bool> has no element references");
    static constexpr TypeDesc desc{.kind = TypeKind::List,
                                   .inner = &type_of<typename T::value_type>,
                                   .list = &detail::list_ops<T>};
    return desc;
  } else if constexpr (is_map<T>::value) {
    using Mapped = std::remove_cvref_t<decltype(std::declval<T&>()[std::string()])>;
    static constexpr TypeDesc desc{.kind = TypeKind::Map, .inner = &type_of<Mapped>, .map = &detail::map_ops<T>};
    return desc;
  } else if constexpr (detail::declared_record<T>) {
    static constexpr TypeDesc desc{.kind = TypeKind::Record, .record = &detail::record_of<T>};
    return desc;
  } else if constexpr (detail::declared_enum<T>) {
    static constexpr TypeDesc desc{.kind = TypeKind::Enum, .enumeration = &detail::enum_of<T>};
    return desc;
  } else if constexpr (detail::declared_text<T>) {
    static constexpr TypeDesc desc{.kind = TypeKind::Text, .word = "a string",
                                   .text = &detail::text_of<T>};
    return desc;
  } else if constexpr (detail::declared_union<T>) {
    static constexpr TypeDesc desc{.kind = TypeKind::Union, .variants = &detail::union_of<T>};
    return desc;
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON declaration (TESSARIN_JSON_RECORD / _ENUM / _UNION)");
  }
}

// ---- What declarations write ----

namespace declare {

template <Presence P>
struct PresenceTag {
  static constexpr Presence value = P;
};
inline constexpr PresenceTag<Presence::required> required{};
inline constexpr PresenceTag<Presence::optional> optional{};
inline constexpr PresenceTag<Presence::defaulted> defaulted{};
inline constexpr PresenceTag<Presence::default_absent> default_absent{};
inline constexpr PresenceTag<Presence::nullable> nullable{};
inline constexpr PresenceTag<Presence::flatten> flatten{};

// A second key the field answers to.
struct Alias {
  std::string_view key;
};
constexpr Alias alias(std::string_view key) { return {key}; }
// The field is left out when it equals its value in a default-constructed record.
struct SkipDefault {};
inline constexpr SkipDefault skip_default{};
// An absent optional is written as null rather than left out.
struct WriteNull {};
inline constexpr WriteNull write_null{};
// The expected text that errors print for this field's scalar type.
struct TypeWord {
  std::string_view word;
};
constexpr TypeWord type_word(std::string_view word) { return {word}; }
inline constexpr TypeWord usize{"usize"};
// The field is read and written in the object form only: the array form has
// no position for it (nor counts it), and there it is simply absent. A member
// added to a record whose array form is already spoken keeps that form as it was.
struct KeyedOnly {};
inline constexpr KeyedOnly keyed_only{};
// The key is a member of the field's own record: `(request, "text",
// required, within<&Request::prompt>)` reads and writes `request.prompt`
// under "text". A record that holds another keeps its own keys this way.
template <auto Inner>
struct Within {};
template <auto Inner>
inline constexpr Within<Inner> within{};

// Record options.
inline constexpr RecordOptions deny_unknown{.deny_unknown = true};
inline constexpr RecordOptions write_nulls{.write_nulls = true};
inline constexpr RecordOptions no_options{};

}  // namespace declare

namespace detail {

// The member a field reaches: the record's own, or one of its member's
// (`declare::within`).
template <class T> struct is_within : std::false_type {};
template <auto Inner> struct is_within<declare::Within<Inner>> : std::true_type {};

template <auto Member, class... Options>
struct field_path {
  using Record = typename member_traits<decltype(Member)>::record;
  using Field = typename member_traits<decltype(Member)>::field;
  static Field& of(Record& r) { return r.*Member; }
  static const Field& of(const Record& r) { return r.*Member; }
};
template <auto Member, auto Inner, class... Rest>
struct field_path<Member, declare::Within<Inner>, Rest...> {
  using Record = typename member_traits<decltype(Member)>::record;
  static_assert(std::is_same_v<typename member_traits<decltype(Inner)>::record,
                               typename member_traits<decltype(Member)>::field>,
                "within names a member of the field's own type");
  using Field = typename member_traits<decltype(Inner)>::field;
  static Field& of(Record& r) { return (r.*Member).*Inner; }
  static const Field& of(const Record& r) { return (r.*Member).*Inner; }
};
template <auto Member, class First, class... Rest>
struct field_path<Member, First, Rest...> : field_path<Member, Rest...> {};

template <auto Member, Presence P, class... Options>
constexpr FieldDesc make_field(std::string_view key, declare::PresenceTag<P>, Options... options) {
  using Path = field_path<Member, Options...>;
  using Record = typename Path::Record;
  using Field = typename Path::Field;
  if constexpr (P == Presence::optional || P == Presence::default_absent) {
    static_assert(is_optional<Field>::value, "optional and default_absent fields are std::optional");
  } else if constexpr (P == Presence::nullable) {
    static_assert(std::is_same_v<Field, std::optional<Value>>, "nullable fields are std::optional<json::Value>");
  } else if constexpr (P == Presence::required) {
    static_assert(!is_optional<Field>::value, "a std::optional field is optional or default_absent, not required");
  } else if constexpr (P == Presence::flatten) {
    static_assert(declared_record<Field> || is_map<Field>::value, "a flattened field is a record or a map");
  }
  FieldDesc field;
  field.key = key;
  field.presence = P;
  field.type = &type_of<Field>;
  field.get = [](void* r) -> void* { return &Path::of(*static_cast<Record*>(r)); };
  field.cget = [](const void* r) -> const void* { return &Path::of(*static_cast<const Record*>(r)); };
  (
      [&] {
        if constexpr (std::is_same_v<Options, declare::Alias>) field.alias = options.key;
        else if constexpr (std::is_same_v<Options, declare::WriteNull>) field.write_null = true;
        else if constexpr (std::is_same_v<Options, declare::TypeWord>) field.word = options.word;
        else if constexpr (std::is_same_v<Options, declare::KeyedOnly>) {
          static_assert(P != Presence::required && P != Presence::flatten,
                        "a keyed-only field may be missing: it is never required nor flattened");
          field.keyed_only = true;
        }
        else if constexpr (std::is_same_v<Options, declare::SkipDefault>)
          field.is_default = [](const void* r) { return Path::of(*static_cast<const Record*>(r)) == Path::of(Record{}); };
        else if constexpr (is_within<Options>::value) {
        }
        else static_assert(sizeof(Options) == 0, "unknown field option");
      }(),
      ...);
  return field;
}

}  // namespace detail

}  // namespace tessarin::json

// ---- The declaration macros ----

#define TESSARIN_JSON_PARENS_ ()
#define TESSARIN_JSON_EXPAND_(...) TESSARIN_JSON_EXPAND4_(TESSARIN_JSON_EXPAND4_(TESSARIN_JSON_EXPAND4_(TESSARIN_JSON_EXPAND4_(__VA_ARGS__))))
#define TESSARIN_JSON_EXPAND4_(...) TESSARIN_JSON_EXPAND3_(TESSARIN_JSON_EXPAND3_(TESSARIN_JSON_EXPAND3_(TESSARIN_JSON_EXPAND3_(__VA_ARGS__))))
#define TESSARIN_JSON_EXPAND3_(...) TESSARIN_JSON_EXPAND2_(TESSARIN_JSON_EXPAND2_(TESSARIN_JSON_EXPAND2_(TESSARIN_JSON_EXPAND2_(__VA_ARGS__))))
#define TESSARIN_JSON_EXPAND2_(...) TESSARIN_JSON_EXPAND1_(TESSARIN_JSON_EXPAND1_(TESSARIN_JSON_EXPAND1_(TESSARIN_JSON_EXPAND1_(__VA_ARGS__))))
#define TESSARIN_JSON_EXPAND1_(...) __VA_ARGS__
// Applies `m` to every argument (up to 256 of them).
#define TESSARIN_JSON_FOR_EACH_(m, ...) __VA_OPT__(TESSARIN_JSON_EXPAND_(TESSARIN_JSON_FOR_EACH_STEP_(m, __VA_ARGS__)))
#define TESSARIN_JSON_FOR_EACH_STEP_(m, a, ...) m(a) __VA_OPT__(TESSARIN_JSON_FOR_EACH_AGAIN_ TESSARIN_JSON_PARENS_(m, __VA_ARGS__))
#define TESSARIN_JSON_FOR_EACH_AGAIN_() TESSARIN_JSON_FOR_EACH_STEP_

#define TESSARIN_JSON_FIELD_(f) TESSARIN_JSON_FIELD_I_ f
#define TESSARIN_JSON_FIELD_I_(member, ...) ::tessarin::json::detail::make_field<&Self::member>(__VA_ARGS__),
#define TESSARIN_JSON_FIRST_(a, ...) a
#define TESSARIN_JSON_SECOND_(a, b, ...) b
#define TESSARIN_JSON_ENUM_NAME_(p) TESSARIN_JSON_SECOND_ p,
#define TESSARIN_JSON_ENUM_VALUE_(p) static_cast<::std::int64_t>(Self::TESSARIN_JSON_FIRST_ p),
#define TESSARIN_JSON_VARIANT_(p) ::tessarin::json::VariantDesc{TESSARIN_JSON_SECOND_ p, &::tessarin::json::type_of<TESSARIN_JSON_FIRST_ p>},
#define TESSARIN_JSON_VARIANT_TYPE_(p) TESSARIN_JSON_FIRST_ p,

// A record: TESSARIN_JSON_RECORD(Type, "Name as printed", (member, "key", presence[, options...])...)
#define TESSARIN_JSON_RECORD(T, NAME, ...) TESSARIN_JSON_RECORD_WITH(T, NAME, no_options __VA_OPT__(, ) __VA_ARGS__)

// The same with record options: deny_unknown, write_nulls, or both joined by |.
#define TESSARIN_JSON_RECORD_WITH(T, NAME, OPTIONS, ...)                                                    \
  template <::std::same_as<T> TessarinJsonSelf>                                                             \
  const ::tessarin::json::RecordDesc& tessarin_json_record(const TessarinJsonSelf*) {                       \
    using Self [[maybe_unused]] = TessarinJsonSelf;                                                                        \
    using namespace ::tessarin::json::declare;                                                              \
    static constexpr ::tessarin::json::FieldDesc fields[] = {                                               \
        TESSARIN_JSON_FOR_EACH_(TESSARIN_JSON_FIELD_, __VA_ARGS__)::tessarin::json::FieldDesc{}};           \
    static constexpr ::tessarin::json::RecordDesc desc{NAME, {fields, ::std::size(fields) - 1}, OPTIONS};  \
    return desc;                                                                                            \
  }

// An enumeration read from its wire names: TESSARIN_JSON_ENUM(Type, (Enumerator, "wire-name")...)
#define TESSARIN_JSON_ENUM(T, ...)                                                                          \
  template <::std::same_as<T> TessarinJsonSelf>                                                             \
  const ::tessarin::json::EnumDesc& tessarin_json_enum(const TessarinJsonSelf*) {                           \
    using Self [[maybe_unused]] = TessarinJsonSelf;                                                                        \
    static constexpr ::std::string_view names[] = {TESSARIN_JSON_FOR_EACH_(TESSARIN_JSON_ENUM_NAME_, __VA_ARGS__)}; \
    static constexpr ::std::int64_t values[] = {TESSARIN_JSON_FOR_EACH_(TESSARIN_JSON_ENUM_VALUE_, __VA_ARGS__)}; \
    static constexpr ::tessarin::json::EnumDesc desc{names, values, sizeof(Self),                          \
                                                     ::std::is_signed_v<::std::underlying_type_t<Self>>};   \
    return desc;                                                                                            \
  }

// An internally tagged union over a type derived from std::variant of
// declared records: TESSARIN_JSON_UNION(Type, "Name", "tagKey", (Alternative, "wireName")...),
// alternatives listed in the variant's order.
#define TESSARIN_JSON_UNION(T, NAME, TAG, ...)                                                              \
  template <::std::same_as<T> TessarinJsonSelf>                                                             \
  const ::tessarin::json::UnionDesc& tessarin_json_union(const TessarinJsonSelf*) {                         \
    using Self [[maybe_unused]] = TessarinJsonSelf;                                                                        \
    using Alternatives = ::tessarin::json::detail::alternatives_with_end<                                   \
        ::tessarin::json::detail::variant_base<Self>>;                                                      \
    static_assert(::std::is_same_v<typename Alternatives::type,                                             \
                                   ::tessarin::json::detail::type_list<TESSARIN_JSON_FOR_EACH_(            \
                                       TESSARIN_JSON_VARIANT_TYPE_, __VA_ARGS__) void>>,                    \
                  "list the union's alternatives in the order of its std::variant");                       \
    static_assert(Alternatives::all_records, "the alternatives of a tagged union are declared records");   \
    static constexpr ::tessarin::json::VariantDesc variants[] = {                                           \
        TESSARIN_JSON_FOR_EACH_(TESSARIN_JSON_VARIANT_, __VA_ARGS__)};                                      \
    static constexpr ::tessarin::json::UnionDesc desc{NAME,                                                 \
                                                      TAG,                                                  \
                                                      variants,                                             \
                                                      &::tessarin::json::detail::variant_emplace<Self>,     \
                                                      &::tessarin::json::detail::variant_index<Self>,       \
                                                      &::tessarin::json::detail::variant_get<Self>};        \
    return desc;                                                                                            \
  }

// A type written as a JSON string and read from one by its own rule:
//   tessarin::Result<T> PARSE(std::string_view text)   (its error text is the reading error)
//   std::string FORMAT(const T& value)
// A value that is no string fails with "invalid type: D, expected a string".
#define TESSARIN_JSON_TEXT(T, PARSE, FORMAT)                                                                \
  template <::std::same_as<T> TessarinJsonSelf>                                                             \
  const ::tessarin::json::TextOps& tessarin_json_text(const TessarinJsonSelf*) {                  \
    static constexpr ::tessarin::json::TextOps ops{                                                         \
        [](::std::string&& text, void* out, ::std::string& error) {                                         \
          auto parsed = PARSE(::std::string_view(text));                                                    \
          if (!parsed) {                                                                                    \
            error = parsed.error().message();                                                               \
            return false;                                                                                   \
          }                                                                                                 \
          *static_cast<TessarinJsonSelf*>(out) = ::std::move(*parsed);                                      \
          return true;                                                                                      \
        },                                                                                                  \
        [](const void* value, ::std::string& out) { out = FORMAT(*static_cast<const TessarinJsonSelf*>(value)); }}; \
    return ops;                                                                                             \
  }

// An untagged union over a type derived from std::variant: the first
// alternative, in the variant's order, that reads the value wins.
#define TESSARIN_JSON_UNTAGGED(T, NAME)                                                                     \
  template <::std::same_as<T> TessarinJsonSelf>                                                             \
  const ::tessarin::json::UnionDesc& tessarin_json_union(const TessarinJsonSelf*) {                         \
    using Self [[maybe_unused]] = TessarinJsonSelf;                                                                        \
    using List = ::tessarin::json::detail::untagged_list<::tessarin::json::detail::variant_base<Self>>;     \
    static constexpr ::tessarin::json::UnionDesc desc{NAME,                                                 \
                                                      {},                                                   \
                                                      List::list,                                           \
                                                      &::tessarin::json::detail::variant_emplace<Self>,     \
                                                      &::tessarin::json::detail::variant_index<Self>,       \
                                                      &::tessarin::json::detail::variant_get<Self>};        \
    return desc;                                                                                            \
  }
