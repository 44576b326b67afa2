// The environment variables the program reads: the process's own, or a
// test's stand-in for them. Every read of a variable in the engine goes
// through an Environment, so code that takes one can be tested with its own
// variables, and the rules for unset, empty and non-UTF-8 values live here.
// The program's entry makes the process form once and hands it down; services
// keep a copy, functions take one as a parameter.
//
// An Environment is a small value, safe to read from any thread. The process
// form reads the variables at each call; nothing in the engine changes them
// after start-up (only tests that start processes set them, before the
// threads that read them run).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarin::env {

class Environment {
public:
  static Environment from_process();
  static Environment from(std::map<std::string, std::string> vars);

  // The raw bytes of a variable; nullopt when unset.
  std::optional<std::string> raw(std::string_view name) const;
  // The value when set and valid UTF-8; nullopt otherwise.
  std::optional<std::string> text(std::string_view name) const;
  // The raw bytes when set and not empty; nullopt otherwise.
  std::optional<std::string> non_empty(std::string_view name) const;
  // Every variable as name and value: the process's in its own order (an
  // entry without "=" is left out), a stand-in's by name.
  std::vector<std::pair<std::string, std::string>> entries() const;

private:
  // Only through the two factories: an environment is always chosen, never
  // a silent default.
  Environment() = default;

  bool from_process_ = true;
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace tessarin::env
