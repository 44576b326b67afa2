/*
 * Turns a stream of JSON tokens into text or into a Value tree. The base walk breaks a whole Value
 * into tokens, and the text sink writes each one after deciding which comma, line break or indent
 * goes before it. The tree sink keeps unfinished containers on a stack and moves each into its
 * parent when it closes. Begin and end calls must pair up, and inside an object each value needs a
 * key first.
 */
#include "base/json/sink.hpp"

#include <charconv>
#include <cmath>

namespace tessarin::json {

void Sink::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(v.as_bool()); break;
    case Kind::UInt: uint(v.as_uint()); break;
    case Kind::Int: sint(v.as_int()); break;
    case Kind::Float: f64(v.as_float()); break;
    case Kind::String: string(v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& m : v.as_object().entries) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

// For [1,2] the flag is 1 before the first element, so no comma is written; it then drops to 0,
// and the 2 gets one. At the root there is no flag and nothing is written.
void TextSink::separate() {
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = 0;
  if (pretty_) {
    out_.push_back('\n');
    out_.append(empty_.size() * 2, ' ');
  }
}

void TextSink::before_value() {
  // key() has already written the separator for this entry, so its value must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  separate();
}

void TextSink::close(char c) {
  const bool was_empty = empty_.back();
  // Popped before indenting, so the bracket lines up with the parent's level. An empty container
  // stays "[]" or "{}" even in pretty form.
  empty_.pop_back();
  if (!was_empty && pretty_) {
    out_.push_back('\n');
    out_.append(empty_.size() * 2, ' ');
  }
  out_.push_back(c);
}

void TextSink::null() {
  before_value();
  out_.append("null");
}

void TextSink::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void TextSink::uint(std::uint64_t u) {
  before_value();
  // The longest 64-bit number takes 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void TextSink::sint(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void TextSink::f64(double d) {
  before_value();
  if (std::isfinite(d)) append_double(out_, d);
  else out_.append("null");
}

void TextSink::f32(float f) {
  before_value();
  if (std::isfinite(f)) append_float(out_, f);
  else out_.append("null");
}

void TextSink::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void TextSink::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(1);
}

void TextSink::end_array() { close(']'); }

void TextSink::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(1);
}

void TextSink::key(std::string_view k) {
  separate();
  append_quoted(out_, k);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}

void TextSink::end_object() { close('}'); }

void ValueSink::f64(double d) {
  if (std::isfinite(d)) put(Value(d));
  else put(Value());
}

void ValueSink::f32(float f) {
  if (!std::isfinite(f)) {
    put(Value());
    return;
  }
  std::string digits;
  append_float(digits, f);
  // Widening 0.1f directly would give about 0.100000001490116; reading back its digits "0.1" gives
  // the double 0.1.
  double d = f;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  put(Value(d));
}

void ValueSink::put(Value v) {
  if (stack_.empty()) {
    result_ = std::move(v);
    return;
  }
  Value& top = stack_.back();
  if (top.is_array()) {
    top.as_array().push_back(std::move(v));
  } else {
    // Keys form a stack too: in {"a":{"b":1}} the 1 takes "b", and "a" waits until the inner
    // object is finished.
    top.as_object().entries.push_back(Member{std::move(keys_.back()), std::move(v)});
    keys_.pop_back();
  }
}

void ValueSink::finish() {
  Value done = std::move(stack_.back());
  // Popped before put(), which must see the parent on top, or an empty stack for the root.
  stack_.pop_back();
  put(std::move(done));
}

}  // namespace tessarin::json
