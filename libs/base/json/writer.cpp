// Writing a described type: records as objects in declaration order, absent
// optionals left out (or written as null where the record or field says so),
// enumerations by wire name, tagged unions with the tag first.
#include <cstring>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/json/sink.hpp"

namespace tessarin::json {
namespace {

// Copies the bytes out rather than casting the pointer, so T must be trivially copyable and `p`
// must have sizeof(T) readable bytes.
template <class T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Any width other than 1, 2 or 4 reads eight bytes, so a wrong `bytes` would read past the field.
std::uint64_t load_uint(const void* p, std::size_t bytes) {
  switch (bytes) {
    case 1: return load<std::uint8_t>(p);
    case 2: return load<std::uint16_t>(p);
    case 4: return load<std::uint32_t>(p);
    default: return load<std::uint64_t>(p);
  }
}

// Loading through the signed type of the right width keeps the sign: the single byte 0xff becomes
// -1, not 255.
std::int64_t load_int(const void* p, std::size_t bytes) {
  switch (bytes) {
    case 1: return load<std::int8_t>(p);
    case 2: return load<std::int16_t>(p);
    case 4: return load<std::int32_t>(p);
    default: return load<std::int64_t>(p);
  }
}

// Walks a type description and the memory it describes side by side, recursing into nested types
// and sending tokens to the sink. The pointers are untyped, so each must point to an object of
// exactly the described type; nothing here can check that. Whatever the kind, one call to write()
// yields one complete value, which is what lets it follow a key or stand in a list.
class Writer {
public:
  // With `failure` set, a value that has no JSON form is reported there
  // (the first one only) instead of being written as null.
  explicit Writer(Sink& sink, std::string* failure = nullptr) : sink_(sink), failure_(failure) {}

  void write(const TypeDesc& t, const void* p) {
    switch (t.kind) {
      case TypeKind::Bool: sink_.boolean(*static_cast<const bool*>(p)); break;
      case TypeKind::String: sink_.string(*static_cast<const std::string*>(p)); break;
      case TypeKind::UInt: sink_.uint(load_uint(p, t.bytes)); break;
      case TypeKind::Int: {
        const std::int64_t i = load_int(p, t.bytes);
        // Follows Value's rule that integers are held by sign: an i32 holding 5 is sent as
        // unsigned, and -5 as signed.
        if (i >= 0) sink_.uint(static_cast<std::uint64_t>(i));
        else sink_.sint(i);
        break;
      }
      case TypeKind::F32: sink_.f32(load<float>(p)); break;
      case TypeKind::F64: sink_.f64(load<double>(p)); break;
      case TypeKind::Value: sink_.value(*static_cast<const Value*>(p)); break;
      case TypeKind::Optional:
        // An empty optional reached here, for example as a list element, must still yield a token.
        // Absent record fields are handled earlier, in write_fields.
        if (const void* inner = t.optional->get(p)) write(t.inner(), inner);
        else sink_.null();
        break;
      case TypeKind::List: {
        sink_.begin_array();
        const TypeDesc& inner = t.inner();
        const std::size_t n = t.list->size(p);
        for (std::size_t i = 0; i < n; ++i) write(inner, t.list->at(p, i));
        sink_.end_array();
        break;
      }
      case TypeKind::Map:
        sink_.begin_object();
        write_entries(t, p);
        sink_.end_object();
        break;
      case TypeKind::Record:
        sink_.begin_object();
        write_fields(t.record(), p);
        sink_.end_object();
        break;
      case TypeKind::Enum: {
        const EnumDesc& e = t.enumeration();
        // Unsigned values are brought to int64 to be compared with the declared ones, so one above
        // 2^63-1 compares as a negative number.
        const std::int64_t v = e.is_signed ? load_int(p, e.bytes) : static_cast<std::int64_t>(load_uint(p, e.bytes));
        for (std::size_t i = 0; i < e.values.size(); ++i)
          if (e.values[i] == v) {
            sink_.string(e.names[i]);
            // A break would leave only the loop and go on to report the value as nameless.
            return;
          }
        // A value outside the declaration has no wire name.
        no_form(fmt::format("enumeration value {} has no name", v));
        break;
      }
      case TypeKind::Text: {
        std::string text;
        t.text().format(p, text);
        sink_.string(text);
        break;
      }
      case TypeKind::Union: {
        const UnionDesc& u = t.variants();
        const std::size_t index = u.index(p);
        if (index >= u.variants.size()) {  // valueless after a failed assignment
          no_form(fmt::format("{} holds no value", u.name));
          break;
        }
        const VariantDesc& variant = u.variants[index];
        // Without a tag the variant is written bare, so it may be of any kind, and its wire name
        // does not appear.
        if (u.tag.empty()) {
          write(variant.type(), u.get(p));
          break;
        }
        sink_.begin_object();
        sink_.key(u.tag);
        sink_.string(variant.wire);
        // The variant's fields go into the object that already holds the tag, so a tagged variant
        // must be a record.
        write_fields(variant.type().record(), u.get(p));
        sink_.end_object();
        break;
      }
    }
  }

private:
  // Still writes a null after noting the failure: a key may already be out, and the sink needs a
  // value to follow it. Later failures do not replace the first text.
  void no_form(std::string what) {
    if (failure_ && failure_->empty()) *failure_ = std::move(what);
    sink_.null();
  }

  // Writes only the entries and leaves the braces to the caller, so that a flattened map can merge
  // into the record around it.
  void write_entries(const TypeDesc& t, const void* p) {
    struct Context {
      Writer* self;
      const TypeDesc* inner;
    } context{this, &t.inner()};
    t.map->for_each(
        p,
        [](void* c, std::string_view key, const void* value) {
          auto* ctx = static_cast<Context*>(c);
          ctx->self->sink_.key(key);
          ctx->self->write(*ctx->inner, value);
        },
        &context);
  }

  // Writes no braces either, which lets flattened records and tagged variants share the enclosing
  // object.
  void write_fields(const RecordDesc& r, const void* record) {
    for (const FieldDesc& f : r.fields) {
      const TypeDesc& t = f.type();
      const void* member = f.cget(record);
      if (f.presence == Presence::flatten) {
        // Anything flattened that is not a record is taken to be a map.
        if (t.kind == TypeKind::Record) write_fields(t.record(), member);
        else write_entries(t, member);
        continue;
      }
      // Takes the whole record, not the member. It is tested before the null rules, so a field at
      // its default is left out even where nulls are asked for.
      if (f.is_default && f.is_default(record)) continue;
      if (t.kind == TypeKind::Optional && !t.optional->get(member)) {
        // Either the record's option or the field's own flag is enough to have the null written.
        if (!r.options.write_nulls && !f.write_null) continue;
        sink_.key(f.key);
        sink_.null();
        continue;
      }
      sink_.key(f.key);
      write(t, member);
    }
  }

  Sink& sink_;
  std::string* failure_;
};

}  // namespace

namespace detail {

// Appends to what `out` already holds. No failure text is collected, so a value without a JSON
// form simply becomes null.
void write_root(const TypeDesc& type, const void* object, Format format, std::string& out) {
  // Room for a small record at once, instead of growing key by key.
  out.reserve(out.size() + 128);
  TextSink sink(out, format);
  Writer(sink).write(type, object);
}

Value to_value_root(const TypeDesc& type, const void* object) {
  ValueSink sink;
  Writer(sink).write(type, object);
  return sink.take();
}

// `failure` must come in empty, since any text in it counts as a failure. The walk runs to its end
// even after one, and `out` is assigned only on success.
bool to_value_checked_root(const TypeDesc& type, const void* object, Value& out, std::string& failure) {
  ValueSink sink;
  Writer(sink, &failure).write(type, object);
  if (!failure.empty()) return false;
  out = sink.take();
  return true;
}

}  // namespace detail

}  // namespace tessarin::json
