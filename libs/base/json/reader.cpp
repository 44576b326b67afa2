// Reading a Value into a described type. The order of checks is part of the
// contract: values are read as their keys are met and the first failure wins;
// missing keys are looked for only after the last entry; union tags are
// chosen before any of the variant's fields is read.
#include <algorithm>
#include <cstring>

#include "base/json/codec.hpp"
#include "base/json/error_text.hpp"
#include "base/json/scalar_store.hpp"

namespace tessarin::json {
namespace {

namespace text = error_text;

// Lists reserve room for at most this many bytes of elements up front; a
// longer list grows as it is read, so a short text cannot claim much memory.
constexpr std::size_t reserve_limit = 1 << 20;

// Which of a record's fields have been given.
class SeenSet {
public:
  explicit SeenSet(std::size_t n) {
    if (n > inline_bits) heap_.assign((n + 63) / 64, 0);
  }
  bool test(std::size_t i) const { return (words()[i / 64] >> (i % 64)) & 1u; }
  void set(std::size_t i) { words()[i / 64] |= std::uint64_t{1} << (i % 64); }

private:
  static constexpr std::size_t inline_bits = 128;
  std::uint64_t* words() { return heap_.empty() ? small_ : heap_.data(); }
  const std::uint64_t* words() const { return heap_.empty() ? small_ : heap_.data(); }
  std::uint64_t small_[inline_bits / 64] = {};
  std::vector<std::uint64_t> heap_;
};

// The entries of an object, all of them or a selection held back by a union
// or a flattened record. Both tell where an entry sits in the object, so that
// the keys its text repeated are found for a selection as for the whole.
struct AllEntries {
  Object& object;
  std::size_t size() const { return object.entries.size(); }
  Member& operator[](std::size_t i) const { return object.entries[i]; }
  std::size_t position(std::size_t i) const { return i; }
  std::size_t end_position() const { return object.entries.size(); }
  bool holds(std::size_t) const { return true; }
};
struct HeldEntries {
  std::vector<Member*>& list;
  Object* source;  // the object the entries belong to; set when its text repeated keys
  std::size_t size() const { return list.size(); }
  Member& operator[](std::size_t i) const { return *list[i]; }
  std::size_t position(std::size_t i) const { return static_cast<std::size_t>(list[i] - source->entries.data()); }
  std::size_t end_position() const { return source->entries.size(); }
  bool holds(std::size_t entry) const {
    return std::find(list.begin(), list.end(), &source->entries[entry]) != list.end();
  }
};

// How messages name the record being read: "struct X" or, for the fields of
// a union's variant, "struct variant U::V".
struct RecordName {
  std::string_view record;
  std::string_view union_name;  // empty unless reading a variant
  std::string word() const {
    return union_name.empty() ? text::struct_word(record) : text::variant_word(union_name, record);
  }
};

bool has_flatten(const RecordDesc& r) {
  return std::any_of(r.fields.begin(), r.fields.end(),
                     [](const FieldDesc& f) { return f.presence == Presence::flatten; });
}

bool answers_to(const FieldDesc& f, std::string_view key) {
  return f.presence != Presence::flatten && (f.key == key || (!f.alias.empty() && f.alias == key));
}

// The field answering to `key`, or -1. Flattened fields have no key of their
// own. The search starts at `hint`, where the next key usually is because
// writers keep declaration order.
int find_field(const RecordDesc& r, std::string_view key, std::size_t hint = 0) {
  const std::size_t n = r.fields.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = hint + k < n ? hint + k : hint + k - n;
    if (answers_to(r.fields[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// How many elements the array form has room for.
std::size_t positions(const RecordDesc& r) {
  return static_cast<std::size_t>(
      std::count_if(r.fields.begin(), r.fields.end(), [](const FieldDesc& f) { return !f.keyed_only; }));
}

std::vector<std::string_view> keys_of(const RecordDesc& r) {
  std::vector<std::string_view> keys;
  for (const auto& f : r.fields)
    if (f.presence != Presence::flatten) keys.push_back(f.key);
  return keys;
}

using detail::store;
using detail::store_int;
using detail::store_uint;

class Reader {
public:
  Reader(std::string& error, bool from_text) : error_(error), from_text_(from_text) {}

  // `held` is true for values held back by a union or a flattened record,
  // which read with three differences (see read_enum, read_union, read_array).
  bool read(const TypeDesc& t, Value& v, void* out, bool held, std::string_view word = {}) {
    switch (t.kind) {
      case TypeKind::Bool:
        if (!v.is_bool()) return fail(text::invalid_type(v, t.word));
        *static_cast<bool*>(out) = v.as_bool();
        return true;
      case TypeKind::String:
        if (!v.is_string()) return fail(text::invalid_type(v, word.empty() ? t.word : word));
        *static_cast<std::string*>(out) = std::move(v.as_string());
        return true;
      case TypeKind::UInt: return read_uint(t, v, out, word.empty() ? t.word : word);
      case TypeKind::Int: return read_int(t, v, out, word.empty() ? t.word : word);
      case TypeKind::F32:
      case TypeKind::F64: return read_float(t, v, out, word.empty() ? t.word : word);
      case TypeKind::Value: *static_cast<Value*>(out) = std::move(v); return true;
      case TypeKind::Optional:
        if (v.is_null()) {
          t.optional->reset(out);
          return true;
        }
        return read(t.inner(), v, t.optional->emplace(out), held, word);
      case TypeKind::List: return read_list(t, v, out, held);
      case TypeKind::Map: return read_map(t, v, out, held);
      case TypeKind::Record: return read_record(t.record(), v, out, held, {t.record().name, {}});
      case TypeKind::Enum: return read_enum(t.enumeration(), v, out, held);
      case TypeKind::Union: {
        const UnionDesc& u = t.variants();
        return u.tag.empty() ? read_untagged(u, v, out, held) : read_tagged(u, v, out, held);
      }
      case TypeKind::Text: {
        if (!v.is_string()) return fail(text::invalid_type(v, t.word));
        std::string message;
        if (!t.text().parse(std::move(v.as_string()), out, message)) return fail(std::move(message));
        return true;
      }
    }
    return fail("unsupported type");
  }

private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool read_uint(const TypeDesc& t, const Value& v, void* out, std::string_view word) {
    const std::uint64_t max = t.bytes >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * t.bytes)) - 1;
    switch (v.kind()) {
      case Kind::UInt:
        if (v.as_uint() > max) return fail(text::integer_out_of_range(v.as_uint(), word));
        store_uint(out, v.as_uint(), t.bytes);
        return true;
      case Kind::Int: return fail(text::integer_out_of_range(v.as_int(), word));
      default: return fail(text::invalid_type(v, word));
    }
  }

  bool read_int(const TypeDesc& t, const Value& v, void* out, std::string_view word) {
    const std::int64_t max = t.bytes >= 8 ? INT64_MAX : (std::int64_t{1} << (8 * t.bytes - 1)) - 1;
    const std::int64_t min = -max - 1;
    switch (v.kind()) {
      case Kind::UInt:
        if (v.as_uint() > static_cast<std::uint64_t>(max)) return fail(text::integer_out_of_range(v.as_uint(), word));
        store_int(out, static_cast<std::int64_t>(v.as_uint()), t.bytes);
        return true;
      case Kind::Int:
        if (v.as_int() < min) return fail(text::integer_out_of_range(v.as_int(), word));
        store_int(out, v.as_int(), t.bytes);
        return true;
      default: return fail(text::invalid_type(v, word));
    }
  }

  bool read_float(const TypeDesc& t, const Value& v, void* out, std::string_view word) {
    // Each kind is converted straight to the target width, so an integer
    // rounds once to the nearest float rather than twice through double.
    if (t.kind == TypeKind::F32) {
      switch (v.kind()) {
        case Kind::UInt: store(out, static_cast<float>(v.as_uint())); return true;
        case Kind::Int: store(out, static_cast<float>(v.as_int())); return true;
        case Kind::Float: store(out, static_cast<float>(v.as_float())); return true;
        default: return fail(text::invalid_type(v, word));
      }
    }
    if (!v.is_number()) return fail(text::invalid_type(v, word));
    store(out, v.to_double());
    return true;
  }

  bool read_list(const TypeDesc& t, Value& v, void* out, bool held) {
    if (!v.is_array()) return fail(text::invalid_type(v, text::list_word));
    Array& array = v.as_array();
    const ListOps& ops = *t.list;
    const std::size_t room = reserve_limit / std::max<std::size_t>(ops.element_size, 1);
    ops.reserve(out, std::min(array.size(), room));
    const TypeDesc& inner = t.inner();
    for (Value& element : array)
      if (!read(inner, element, ops.emplace_back(out), held)) return false;
    return true;
  }

  bool read_map(const TypeDesc& t, Value& v, void* out, bool held) {
    if (!v.is_object()) return fail(text::invalid_type(v, text::map_word));
    const TypeDesc& inner = t.inner();
    if (t.map->reserve) t.map->reserve(out, v.as_object().entries.size());
    for (Member& m : v.as_object().entries)
      if (!read(inner, m.value, t.map->slot(out, std::move(m.key)), held)) return false;
    return true;
  }

  bool read_record(const RecordDesc& r, Value& v, void* out, bool held, RecordName name) {
    const bool flat = has_flatten(r);
    if (v.is_object()) {
      Object& object = v.as_object();
      Object* repeated = from_text_ && !object.repeats().empty() ? &object : nullptr;
      return read_fields(r, AllEntries{object}, repeated, out, flat, held);
    }
    if (v.is_array() && !flat) return read_array(r, std::span<Value>(v.as_array()), out, held, name);
    return fail(text::invalid_type(v, name.word()));
  }

  // One field's value, by the field's presence.
  bool read_field(const FieldDesc& f, Value& v, void* record, bool held) {
    void* member = f.get(record);
    const TypeDesc& t = f.type();
    if (f.presence == Presence::nullable) {
      *static_cast<Value*>(t.optional->emplace(member)) = std::move(v);
      return true;
    }
    return read(t, v, member, held, f.word);
  }

  // A field that was not given: fails for a required one, leaves an
  // optional one absent and a defaulted one at its initial value.
  bool settle_missing(const FieldDesc& f, void* record) {
    switch (f.presence) {
      case Presence::required: return fail(text::missing_field(f.key));
      case Presence::optional:
      case Presence::default_absent:
      case Presence::nullable: f.type().optional->reset(f.get(record)); return true;
      case Presence::defaulted:
      case Presence::flatten: return true;
    }
    return true;
  }

  // The object form. `repeated` is set when reading straight from text an
  // object whose text repeated keys (for held-back entries: the object they
  // were held back from): a record key is then read with the value the text
  // gave first, and fails where the text repeated it.
  template <class Entries>
  bool read_fields(const RecordDesc& r, Entries entries, Object* repeated, void* out, bool flat, bool held) {
    SeenSet seen(r.fields.size());
    std::vector<Member*> held_back;
    std::size_t next_repeat = 0;
    std::size_t hint = 0;
    // Positions are only asked for when there are repeats to place.
    auto check_repeats = [&](std::size_t before) {
      const auto& repeats = repeated->repeats();
      for (; next_repeat < repeats.size() && repeats[next_repeat].before <= before; ++next_repeat) {
        const std::size_t entry = repeats[next_repeat].entry;
        if (!entries.holds(entry)) continue;  // another reader's key
        int f = find_field(r, repeated->entries[entry].key);
        if (f >= 0) return fail(text::duplicate_field(r.fields[static_cast<std::size_t>(f)].key));
      }
      return true;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (repeated && !check_repeats(entries.position(i))) return false;
      Member& m = entries[i];
      const int index = find_field(r, m.key, hint);
      if (index < 0) {
        if (flat) held_back.push_back(&m);
        else if (r.options.deny_unknown) return fail(text::unknown_field(m.key, keys_of(r)));
        continue;
      }
      const auto fi = static_cast<std::size_t>(index);
      hint = fi + 1 < r.fields.size() ? fi + 1 : 0;
      if (seen.test(fi)) return fail(text::duplicate_field(r.fields[fi].key));
      seen.set(fi);
      Value* first = repeated ? repeated->first_value(entries.position(i)) : nullptr;
      if (!read_field(r.fields[fi], first ? *first : m.value, out, held)) return false;
    }
    if (repeated && !check_repeats(entries.end_position())) return false;
    for (std::size_t i = 0; i < r.fields.size(); ++i)
      if (!seen.test(i) && !settle_missing(r.fields[i], out)) return false;
    if (flat) return read_flattened(r, held_back, repeated, out);
    return true;
  }

  // The flattened parts, in declaration order, from the entries the record's
  // own keys left over: a group takes its own keys, a map takes the rest (a
  // map's keys are nobody's fields, so they may repeat as unknown keys do).
  bool read_flattened(const RecordDesc& r, std::vector<Member*>& held_back, Object* repeated, void* out) {
    for (const FieldDesc& f : r.fields) {
      if (f.presence != Presence::flatten) continue;
      const TypeDesc& t = f.type();
      void* member = f.get(out);
      if (t.kind == TypeKind::Record) {
        const RecordDesc& group = t.record();
        if (has_flatten(group)) {
          // A group with a flattened part of its own passes it everything it
          // does not take itself.
          if (!read_fields(group, HeldEntries{held_back, repeated}, repeated, member, true, true)) return false;
          held_back.clear();
          continue;
        }
        std::vector<Member*> mine, rest;
        for (Member* m : held_back) (find_field(group, m->key) >= 0 ? mine : rest).push_back(m);
        if (!read_fields(group, HeldEntries{mine, repeated}, repeated, member, false, true)) return false;
        held_back.swap(rest);
      } else {
        const TypeDesc& inner = t.inner();
        for (Member* m : held_back)
          if (!read(inner, m->value, t.map->slot(member, std::move(m->key)), true)) return false;
      }
    }
    return true;
  }

  // The array form: elements by position into the fields in declaration
  // order. Keyed-only fields have no position: they are absent here, and the
  // length texts count the other fields.
  bool read_array(const RecordDesc& r, std::span<Value> elements, void* out, bool held, RecordName name) {
    std::size_t used = 0;
    std::size_t position = 0;
    for (const FieldDesc& f : r.fields) {
      if (f.keyed_only) {
        settle_missing(f, out);
        continue;
      }
      if (used < elements.size()) {
        if (!read_field(f, elements[used], out, held)) return false;
        ++used;
        ++position;
        continue;
      }
      switch (f.presence) {
        case Presence::defaulted: break;
        case Presence::default_absent:
        case Presence::nullable: f.type().optional->reset(f.get(out)); break;
        default: return fail(text::too_short(position, name.word(), positions(r)));
      }
      ++position;
    }
    if (used < elements.size())
      return fail(held ? text::too_long_held_back(elements.size(), used) : text::too_long(elements.size()));
    return true;
  }

  bool set_enum(const EnumDesc& e, std::string_view name, void* out) {
    for (std::size_t i = 0; i < e.names.size(); ++i) {
      if (e.names[i] != name) continue;
      if (e.is_signed) store_int(out, e.values[i], e.bytes);
      else store_uint(out, static_cast<std::uint64_t>(e.values[i]), e.bytes);
      return true;
    }
    return fail(text::unknown_variant(name, e.names));
  }

  bool read_enum(const EnumDesc& e, const Value& v, void* out, bool held) {
    if (v.is_string()) return set_enum(e, v.as_string(), out);
    if (!v.is_object()) return fail(text::invalid_type(v, text::enum_word));
    const Object& o = v.as_object();
    if (o.size() != 1) return fail(text::not_single_key_map());
    if (!set_enum(e, o.entries[0].key, out)) return false;
    const Value& unit = o.entries[0].value;
    // Held back, an empty object stands for "no value" as null does.
    if (unit.is_null() || (held && unit.is_object() && unit.as_object().empty())) return true;
    return fail(text::invalid_type(unit, text::unit_word));
  }

  // The variant a tag names: a wire name, or (held back only) a position.
  bool choose_variant(const UnionDesc& u, const Value& tag, bool held, std::size_t& index) {
    if (tag.is_string()) {
      for (std::size_t i = 0; i < u.variants.size(); ++i)
        if (u.variants[i].wire == tag.as_string()) {
          index = i;
          return true;
        }
      std::vector<std::string_view> names;
      for (const auto& variant : u.variants) names.push_back(variant.wire);
      return fail(text::unknown_variant(tag.as_string(), names));
    }
    if (held && tag.kind() == Kind::UInt) {
      if (tag.as_uint() >= u.variants.size())
        return fail(text::variant_index_out_of_range(tag.as_uint(), u.variants.size()));
      index = static_cast<std::size_t>(tag.as_uint());
      return true;
    }
    return fail(text::invalid_type(tag, text::variant_identifier_word));
  }

  bool read_tagged(const UnionDesc& u, Value& v, void* out, bool held) {
    std::size_t index = 0;
    if (v.is_object()) {
      Object& o = v.as_object();
      std::size_t tag_at = o.entries.size();
      for (std::size_t i = 0; i < o.entries.size(); ++i)
        if (o.entries[i].key == u.tag) {
          tag_at = i;
          break;
        }
      if (tag_at == o.entries.size()) return fail(text::missing_field(u.tag));
      Value* first = from_text_ ? o.first_value(tag_at) : nullptr;
      if (!choose_variant(u, first ? *first : o.entries[tag_at].value, held, index)) return false;
      if (from_text_)
        for (const auto& repeat : o.repeats())
          if (repeat.entry == tag_at) return fail(text::duplicate_field(u.tag));
      std::vector<Member*> rest;
      rest.reserve(o.entries.size() - 1);
      for (std::size_t i = 0; i < o.entries.size(); ++i)
        if (i != tag_at) rest.push_back(&o.entries[i]);
      const RecordDesc& r = u.variants[index].type().record();
      Object* repeated = from_text_ && !o.repeats().empty() ? &o : nullptr;
      return read_fields(r, HeldEntries{rest, repeated}, repeated, u.emplace(out, index), has_flatten(r), true);
    }
    if (v.is_array()) {
      Array& a = v.as_array();
      if (a.empty()) return fail(text::missing_field(u.tag));
      if (!choose_variant(u, a[0], held, index)) return false;
      const RecordDesc& r = u.variants[index].type().record();
      void* alternative = u.emplace(out, index);
      if (has_flatten(r)) return fail(text::invalid_type(v, text::variant_word(u.name, r.name)));
      return read_array(r, std::span<Value>(a).subspan(1), alternative, true, {r.name, u.name});
    }
    return fail(text::invalid_type(v, text::tagged_union_word(u.name)));
  }

  bool read_untagged(const UnionDesc& u, Value& v, void* out, bool) {
    for (std::size_t i = 0; i < u.variants.size(); ++i) {
      Value attempt = v;  // a failed attempt may have moved parts out
      std::string ignored;
      Reader inner(ignored, from_text_);
      if (inner.read(u.variants[i].type(), attempt, u.emplace(out, i), true)) return true;
    }
    return fail(text::no_untagged_match(u.name));
  }

  std::string& error_;
  bool from_text_;
};

}  // namespace

namespace detail {

bool read_root(const TypeDesc& type, Value& value, void* out, bool from_text, std::string& error) {
  return Reader(error, from_text).read(type, value, out, false);
}

}  // namespace detail

}  // namespace tessarin::json
