/*
 * Turns environment text into a MockSettings value: numbers pass through parse_unsigned and
 * switches through env_flag, and a number that does not parse is treated like an unset one.
 */
#include "harness/mock/mock_settings.hpp"

#include <charconv>
#include <string>

namespace tessarin::harness::mock {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // from_chars accepts no plus sign, so one is dropped here; "++5" still fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond 18446744073709551615 give a range error and so nullopt, not a clamped value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// Only a value that is valid text counts.
std::optional<std::uint64_t> env_unsigned(const env::Environment& env, const char* name) {
  auto text = env.text(name);
  if (!text) return std::nullopt;
  return parse_unsigned(*text);
}

}  // namespace

bool env_flag(const env::Environment& env, const char* name) {
  auto text = env.text(name);
  return text && !text->empty() && *text != "0";
}

MockSettings MockSettings::from_env(const env::Environment& env) {
  MockSettings s;
  s.delay_ms = env_unsigned(env, "TESSARIN_MOCK_DELAY_MS").value_or(0);
  s.question = env_flag(env, "TESSARIN_MOCK_QUESTION");
  s.repeat = env_unsigned(env, "TESSARIN_MOCK_REPEAT").value_or(1);
  // An explicit 0 would mean no reply at all, so it counts as 1.
  if (s.repeat == 0) s.repeat = 1;
  s.error = env_flag(env, "TESSARIN_MOCK_ERROR");
  s.table = env_flag(env, "TESSARIN_MOCK_TABLE");
  s.code = env_flag(env, "TESSARIN_MOCK_CODE");
  s.mend = env_flag(env, "TESSARIN_MOCK_MEND");
  s.thinking = env_flag(env, "TESSARIN_MOCK_THINKING");
  s.subagent = env_flag(env, "TESSARIN_MOCK_SUBAGENT");
  s.todo = env_flag(env, "TESSARIN_MOCK_TODO");
  s.long_output = env_flag(env, "TESSARIN_MOCK_LONG_OUTPUT");
  s.chars = env_unsigned(env, "TESSARIN_MOCK_CHARS").value_or(0);
  // Left as nullopt when unset or unparsable, which keeps that case distinct from an explicit 0.
  s.subagent_delay_ms = env_unsigned(env, "TESSARIN_MOCK_SUBAGENT_DELAY_MS");
  s.echo = env_flag(env, "TESSARIN_MOCK_ECHO");
  return s;
}

}  // namespace tessarin::harness::mock
