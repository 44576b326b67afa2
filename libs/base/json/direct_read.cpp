// Reading a record of scalar and Value fields straight from its text:
// Boost.JSON's tokenizer hands each value to the field its key names, and
// nothing else is kept (an unknown key's value is tokenized and dropped). A
// Value field's tokens go to the builder parse() uses, so the field holds the
// Value parsing would have given it. It succeeds only
// where reading the parsed Value (reader.cpp) would succeed with the same
// record; on anything else (an error of any kind, a repeated record key, the
// array form) it gives up, and the caller reads the text the general way,
// which gives the result or the exact error.
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "base/json/builder.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse_rules.hpp"
#include "base/json/scalar_store.hpp"

namespace tessarin::json {
namespace {

namespace bj = boost::json;

// Records with more fields than this are read the general way.
constexpr std::size_t max_fields = 64;

bool scalar(const TypeDesc& t) {
  return t.kind == TypeKind::Bool || t.kind == TypeKind::String || t.kind == TypeKind::UInt ||
         t.kind == TypeKind::Int;
}

bool value_type(const TypeDesc& t) {
  return t.kind == TypeKind::Value || (t.kind == TypeKind::Optional && t.inner().kind == TypeKind::Value);
}

bool direct_field(const FieldDesc& f) {
  const TypeDesc& t = f.type();
  switch (f.presence) {
    case Presence::required:
    case Presence::defaulted:
    case Presence::optional:
    case Presence::default_absent: break;
    case Presence::nullable: return value_type(t);
    default: return false;
  }
  return scalar(t) || (t.kind == TypeKind::Optional && scalar(t.inner())) || value_type(t);
}

using detail::store_int;
using detail::store_uint;

struct Fields {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  const RecordDesc& record;
  void* out;
  // 0: before the record's object; 1: directly inside it; deeper: inside
  // the value of an unknown key.
  std::size_t depth = 0;
  // The field whose value comes next, or -1 (an unknown key's value).
  int field = -1;
  std::size_t hint = 0;
  std::uint64_t seen = 0;
  std::string part;  // a key or a string in pieces (escapes)
  // Builds the value of a Value field that is an array or an object, on
  // the thread's stacks; made when the first such value starts.
  std::optional<detail::StackLease> lease;
  std::optional<detail::Builder> builder;
  // The depth to come back to when the Value being built is complete, and
  // where it goes; 0 when none is being built.
  std::size_t building = 0;
  Value* built = nullptr;

  Fields(const RecordDesc& r, void* o) : record(r), out(o) {}

  // Stops the tokenizer: the general way reads this text.
  static bool give_up(bj::error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }
  // Whether the value now met is a field's.
  bool ours() const { return depth == 1 && field >= 0; }
  // Whether it is a Value field's.
  bool ours_value() const { return ours() && value_type(current().type()); }
  const FieldDesc& current() const { return record.fields[static_cast<std::size_t>(field)]; }

  // The storage and type of the current field's value, an optional's
  // emplaced first.
  std::pair<void*, const TypeDesc*> target() {
    const FieldDesc& f = current();
    void* member = f.get(out);
    const TypeDesc* t = &f.type();
    if (t->kind == TypeKind::Optional) {
      member = t->optional->emplace(member);
      t = &t->inner();
    }
    field = -1;
    return {member, t};
  }

  // The Value the current field holds, an optional's emplaced first.
  Value& value_target() { return *static_cast<Value*>(target().first); }

  // A scalar for a Value field, as parsing would hold it.
  bool put(Value v) {
    value_target() = std::move(v);
    return true;
  }

  // The value of a Value field that is an array or an object starts: its
  // tokens go to the builder until it is complete.
  void start_building() {
    if (!builder) {
      lease.emplace();
      builder.emplace((**lease).values, (**lease).keys);
    }
    built = &value_target();
    building = depth;
  }
  // The array or object being built ended at `depth`.
  void end_of_built() {
    if (depth != building) return;
    *built = std::move(builder->values.back());
    builder->values.clear();
    building = 0;
    built = nullptr;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code& ec) {
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if ((seen >> i) & 1u) continue;
      const FieldDesc& f = record.fields[i];
      if (f.presence == Presence::required) return give_up(ec);
      if (f.presence == Presence::optional || f.presence == Presence::default_absent ||
          f.presence == Presence::nullable)
        f.type().optional->reset(f.get(out));
    }
    return true;
  }

  bool on_object_begin(bj::error_code& ec) {
    if (ours()) {
      if (!value_type(current().type())) return give_up(ec);
      start_building();
    }
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code& ec) {
    --depth;
    if (!building) return true;
    if (!builder->on_object_end(n, ec)) return false;
    end_of_built();
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    if (depth == 0) return give_up(ec);
    if (ours()) {
      if (!value_type(current().type())) return give_up(ec);
      start_building();
    }
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code& ec) {
    --depth;
    if (!building) return true;
    if (!builder->on_array_end(n, ec)) return false;
    end_of_built();
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t total, bj::error_code& ec) {
    if (building) return builder->on_key_part(s, total, ec);
    if (depth == 1) part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t total, bj::error_code& ec) {
    if (building) return builder->on_key(s, total, ec);
    if (depth != 1) return true;
    std::string_view key(s.data(), s.size());
    if (!part.empty()) {
      part.append(s.data(), s.size());
      key = part;
    }
    field = -1;
    const std::size_t n = record.fields.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = hint + k < n ? hint + k : hint + k - n;
      const FieldDesc& f = record.fields[i];
      if (f.key == key || (!f.alias.empty() && f.alias == key)) {
        field = static_cast<int>(i);
        break;
      }
    }
    part.clear();
    if (field < 0) return record.options.deny_unknown ? give_up(ec) : true;
    const auto i = static_cast<std::size_t>(field);
    // A record key given twice fails the general way.
    if ((seen >> i) & 1u) return give_up(ec);
    seen |= std::uint64_t{1} << i;
    hint = i + 1 < n ? i + 1 : 0;
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t n, bj::error_code& ec) {
    if (building) return builder->on_string_part(s, n, ec);
    if (ours()) part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t n, bj::error_code& ec) {
    if (building) return builder->on_string(s, n, ec);
    if (depth == 0) return give_up(ec);
    if (!ours()) return true;
    if (ours_value()) {
      if (part.empty()) return put(Value(detail::copy_of(s)));
      part.append(s.data(), s.size());
      put(Value(std::move(part)));
      part = std::string();
      return true;
    }
    auto [member, t] = target();
    if (t->kind != TypeKind::String) return give_up(ec);
    auto& text = *static_cast<std::string*>(member);
    if (part.empty()) {
      text.assign(s.data(), s.size());
    } else {
      part.append(s.data(), s.size());
      text = std::move(part);
      part = std::string();
    }
    return true;
  }

  // An integer for the current field: a non-negative one (the parsed
  // Value's UInt) or a negative one (its Int).
  bool non_negative(std::uint64_t u, bj::error_code& ec) {
    auto [member, t] = target();
    const std::size_t bits = 8 * t->bytes;
    if (t->kind == TypeKind::UInt) {
      const std::uint64_t max = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
      if (u > max) return give_up(ec);
      store_uint(member, u, t->bytes);
      return true;
    }
    // Any other kind (a text, a flag) has no width to check against.
    if (t->kind != TypeKind::Int) return give_up(ec);
    const std::int64_t max = bits >= 64 ? INT64_MAX : (std::int64_t{1} << (bits - 1)) - 1;
    if (u > static_cast<std::uint64_t>(max)) return give_up(ec);
    store_int(member, static_cast<std::int64_t>(u), t->bytes);
    return true;
  }
  bool negative(std::int64_t i, bj::error_code& ec) {
    auto [member, t] = target();
    if (t->kind != TypeKind::Int) return give_up(ec);
    const std::size_t bits = 8 * t->bytes;
    const std::int64_t min = bits >= 64 ? INT64_MIN : -(std::int64_t{1} << (bits - 1));
    if (i < min) return give_up(ec);
    store_int(member, i, t->bytes);
    return true;
  }

  // A number split between pieces of a text: not met in a whole text.
  bool on_number_part(bj::string_view, bj::error_code& ec) { return give_up(ec); }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
    if (building) return builder->on_int64(i, s, ec);
    // "-0" is the float -0.0, which no integer field takes.
    const bool minus_zero = i == 0 && !s.empty() && s[0] == '-';
    if (depth == 0) return give_up(ec);
    if (!ours()) return true;
    if (ours_value()) return put(minus_zero ? Value(-0.0) : Value(static_cast<long long>(i)));
    if (minus_zero) return give_up(ec);
    return i < 0 ? negative(i, ec) : non_negative(static_cast<std::uint64_t>(i), ec);
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code& ec) {
    if (building) return builder->on_uint64(u, s, ec);
    if (depth == 0) return give_up(ec);
    if (!ours()) return true;
    if (ours_value()) return put(Value(static_cast<unsigned long long>(u)));
    return non_negative(u, ec);
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    if (building) return builder->on_double(d, s, ec);
    if (depth == 0) return give_up(ec);
    // Only a Value field takes a float; one elsewhere must still be in range.
    const auto exact = detail::exact_double(d, {s.data(), s.size()});
    if (!exact) return give_up(ec);
    if (ours_value()) return put(Value(*exact));
    if (ours()) return give_up(ec);
    return true;
  }
  bool on_bool(bool b, bj::error_code& ec) {
    if (building) return builder->on_bool(b, ec);
    if (depth == 0) return give_up(ec);
    if (!ours()) return true;
    if (ours_value()) return put(Value(b));
    auto [member, t] = target();
    if (t->kind != TypeKind::Bool) return give_up(ec);
    *static_cast<bool*>(member) = b;
    return true;
  }
  bool on_null(bj::error_code& ec) {
    if (building) return builder->on_null(ec);
    if (depth == 0) return give_up(ec);
    if (!ours()) return true;
    const FieldDesc& f = current();
    // A nullable field and a plain Value keep the null.
    if (f.presence == Presence::nullable || f.type().kind == TypeKind::Value) return put(Value(nullptr));
    // Null leaves an optional absent; no other field here takes it.
    if (f.type().kind != TypeKind::Optional) return give_up(ec);
    f.type().optional->reset(f.get(out));
    field = -1;
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

namespace detail {

bool reads_direct(const TypeDesc& type) {
  if (type.kind != TypeKind::Record) return false;
  const RecordDesc& r = type.record();
  if (r.fields.size() > max_fields) return false;
  for (const FieldDesc& f : r.fields)
    if (!direct_field(f)) return false;
  return true;
}

bool read_direct_root(const TypeDesc& type, std::string_view text, Utf8 text_utf8, void* out) {
  bj::basic_parser<Fields> parser(parse_options(text_utf8), type.record(), out);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size();
}

}  // namespace detail

}  // namespace tessarin::json
