// The receiving end of the record writer: a stream of JSON tokens that
// becomes either JSON text (TextSink) or a Value (ValueSink). Used by the
// writers in this folder; record declarations never see it.
// A sink is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/json/text.hpp"
#include "base/json/value.hpp"

namespace tessarin::json {

class Sink {
public:
  virtual ~Sink() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void uint(std::uint64_t u) = 0;
  virtual void sint(std::int64_t i) = 0;
  // Non-finite values are written as null.
  virtual void f64(double d) = 0;
  virtual void f32(float f) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  // A whole value; sinks may do better than token by token.
  virtual void value(const Value& v);
};

class TextSink final : public Sink {
public:
  TextSink(std::string& out, Format format) : out_(out), pretty_(format == Format::Pretty) {}
  void null() override;
  void boolean(bool b) override;
  void uint(std::uint64_t u) override;
  void sint(std::int64_t i) override;
  void f64(double d) override;
  void f32(float f) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;

private:
  void before_value();
  void separate();
  void close(char c);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  // Per open container: nothing written in it yet. Inline up to a depth
  // most documents never reach, so that writing a small one allocates
  // nothing but its text.
  boost::container::small_vector<char, 32> empty_;
};

class ValueSink final : public Sink {
public:
  void null() override { put(Value()); }
  void boolean(bool b) override { put(Value(b)); }
  void uint(std::uint64_t u) override { put(Value(static_cast<unsigned long long>(u))); }
  void sint(std::int64_t i) override { put(Value(static_cast<long long>(i))); }
  void f64(double d) override;
  // The double that the float's written digits read back as, so that a value
  // built from a record equals the parsed text of the same record.
  void f32(float f) override;
  void string(std::string_view s) override { put(Value(s)); }
  void begin_array() override { stack_.emplace_back(Array()); }
  void end_array() override { finish(); }
  void begin_object() override { stack_.emplace_back(Object()); }
  void key(std::string_view k) override { keys_.emplace_back(k); }
  void end_object() override { finish(); }
  void value(const Value& v) override { put(v); }

  Value take() { return std::move(result_); }

private:
  void put(Value v);
  void finish();

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value result_;
};

}  // namespace tessarin::json
