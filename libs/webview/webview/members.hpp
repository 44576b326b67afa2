// Reading a command record: the root must be a JSON object, and members of
// an unexpected kind read as absent (a string as "", a number as 0, true and
// false as 1 and 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <json-glib/json-glib.h>

#include "webview/glib_ptr.hpp"

namespace tessarin::webview {

// A parsed command; empty when the text is not JSON or its root is not an
// object.
class Command {
public:
  static Command parse(std::string_view text);

  explicit operator bool() const { return root_ != nullptr; }
  JsonObject* object() const { return root_; }

  std::string string(const char* name) const;
  double number(const char* name) const;
  // The number truncated toward zero, keeping the low 32 bits.
  std::uint32_t u32(const char* name) const;
  // The same as a signed 32-bit integer (a status, a button, a modifier
  // mask): never a cast of an out-of-range number.
  std::int32_t i32(const char* name) const { return static_cast<std::int32_t>(u32(name)); }
  // The number clamped into [low, high]; a value that is not a number
  // takes `low`.
  double clamped(const char* name, double low, double high) const;
  bool flag(const char* name) const { return number(name) != 0; }
  // The member when it is an object, else null.
  JsonObject* object_member(const char* name) const;

private:
  GRef<JsonParser> parser_;
  JsonObject* root_ = nullptr;
};

std::string member_string(JsonObject* object, const char* name);
double member_number(JsonObject* object, const char* name);
std::uint32_t low_u32(double value);

}  // namespace tessarin::webview
