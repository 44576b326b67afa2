/*
 * Turns environment text into limits with three states (not given, given as none, given as a
 * number) and resolves them against the defaults. from_env reads the environment once; quiet_limit
 * and idle_limit then use only the stored settings. The two test pauses keep just the limit, so
 * unset and "0" look the same there.
 */
#include "engine/sessions/timings.hpp"

#include <charconv>
#include <cstdint>

namespace tessarin::engine::sessions {

namespace {

LimitSetting read_limit(const env::Environment& env, const char* name) {
  auto text = env.text(name);
  // The digit check turns away a leading minus, which from_chars would accept for a signed type.
  if (!text || text->empty() || text->front() < '0' || text->front() > '9') return {};
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  auto [stop, ec] = std::from_chars(text->data(), end, value);
  // "250ms" leaves stop short of the end and an overflow sets ec; neither counts as given.
  if (ec != std::errc() || stop != end) return {};
  if (value == 0) return LimitSetting{true, std::nullopt};
  return LimitSetting{true, Millis(value)};
}

}  // namespace

SessionTimings SessionTimings::from_env(const env::Environment& env) {
  SessionTimings t;
  t.turn_quiesce = read_limit(env, "TESSARIN_TURN_QUIESCE_MS");
  t.self_turn_quiesce = read_limit(env, "TESSARIN_SELF_TURN_QUIESCE_MS");
  t.session_idle = read_limit(env, "TESSARIN_SESSION_IDLE_MS");
  t.test_pause_after_user_message = read_limit(env, "TESSARIN_TEST_PAUSE_AFTER_USER_MESSAGE_MS").limit;
  t.test_pause_before_user_message = read_limit(env, "TESSARIN_TEST_PAUSE_BEFORE_USER_MESSAGE_MS").limit;
  return t;
}

std::optional<Millis> SessionTimings::quiet_limit(bool ends_turns_itself, bool self_started) const {
  std::optional<Millis> turn;
  if (turn_quiesce.given) turn = turn_quiesce.limit;
  else if (!ends_turns_itself) turn = default_quiet_limit;
  if (!self_started) return turn;
  if (self_turn_quiesce.given) return self_turn_quiesce.limit;
  // A turn limit of "0" is empty here, so a self-started turn still gets 120 s.
  return turn ? turn : default_quiet_limit;
}

std::optional<Millis> SessionTimings::idle_limit() const {
  if (session_idle.given) return session_idle.limit;
  return default_idle_limit;
}

}  // namespace tessarin::engine::sessions
