// The mock agent's switches, read from the engine's environment at the
// start of every run.
//
// Plain values; reading them only reads the environment passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/env/environment.hpp"

namespace tessarin::harness::mock {

struct MockSettings {
  std::uint64_t delay_ms = 0;
  bool question = false;
  std::uint64_t repeat = 1;
  bool error = false;
  bool table = false;
  bool code = false;
  bool mend = false;
  bool thinking = false;
  bool subagent = false;
  bool todo = false;
  bool long_output = false;  // a tool with a long output and a file change
  std::uint64_t chars = 0;  // 0: no splitting
  std::optional<std::uint64_t> subagent_delay_ms;
  bool echo = false;  // the reply opens by quoting the prompt

  static MockSettings from_env(const env::Environment& env);
};

// An optional "+" then digits only, fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// Set, valid text, not empty and not "0".
bool env_flag(const env::Environment& env, const char* name);

}  // namespace tessarin::harness::mock
