// Codex error objects: credentials, usage and rate limits with their reset
// durations, and the `limitReached` event.
#include <gtest/gtest.h>

#include "harness/codex/errors.hpp"
#include "harness/codex/json_text.hpp"

namespace tessarin::harness::codex {
namespace {

using testing::js;

// Feeds JSON error literals to the classifier, the text builder, the reset lookup and the event
// builder, and compares each result with an exact expected value. Classification and texts run
// from tables whose rows carry the raw error, which is printed on a mismatch so that the failing
// row can be told apart. The current time is an argument, so the durations do not depend on the
// real clock.
TEST(CodexErrors, Classification) {
  struct Case {
    std::string error;
    CodexErrorClass cls;
  };
  // A status code decides whatever the name of the member around it: 401 means credentials, 429 a
  // rate limit, 500 neither. A known name counts as a plain string or as an object key with a null
  // value, and a value of another type, such as 7, falls to Other.
  std::vector<Case> cases{
      {R"({"codexErrorInfo":"unauthorized"})", CodexErrorClass::Credentials},
      {R"({"codexErrorInfo":{"whatever":{"httpStatusCode":401}},"message":"nope"})", CodexErrorClass::Credentials},
      {R"({"codexErrorInfo":"usageLimitExceeded"})", CodexErrorClass::UsageLimit},
      {R"({"codexErrorInfo":{"rateLimitExceeded":null}})", CodexErrorClass::RateLimit},
      {R"({"codexErrorInfo":{"odd":{"httpStatusCode":429}}})", CodexErrorClass::RateLimit},
      {R"({"codexErrorInfo":{"odd":{"httpStatusCode":500}}})", CodexErrorClass::Other},
      {R"({"codexErrorInfo":7})", CodexErrorClass::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_codex_error(codex_error_info(js(c.error))), c.cls) << c.error;
}

TEST(CodexErrors, Texts) {
  const std::int64_t now = 1'000'000;
  // Builds a full primary window that resets the given seconds from now: limits(90) gives resetsAt
  // 1000090, and a negative argument puts the reset in the past.
  auto limits = [&](std::int64_t resets_in) {
    return js(R"({"primary":{"usedPercent":100,"resetsAt":)" + std::to_string(now + resets_in) + "}}");
  };
  struct Case {
    std::string error;
    std::optional<json::Value> snapshot;
    std::string text;
  };
  // Both texts are empty or blank, so the expected message falls back to the whole error JSON,
  // unchanged in member order and spacing.
  const std::string usage = R"({"codexErrorInfo":"usageLimitExceeded","message":"","additionalDetails":"  "})";
  // The message shows only when no reset time is known; with a snapshot the duration takes its
  // place.
  const std::string rate = R"({"codexErrorInfo":"rateLimitExceeded","message":"slow down"})";
  // Durations round up to whole minutes and drop zero units: 90 s gives 2m, 86340 s is exactly
  // 1439 minutes or 23h 59m, and one second more becomes 1440 minutes, shown as 1d. Details are
  // trimmed and win over the message.
  std::vector<Case> cases{
      {R"({"codexErrorInfo":{"x":{"httpStatusCode":401}},"message":"m"})", std::nullopt,
       "Codex's credentials were rejected. Run codex login (or check the API key for your model provider), then send again."},
      {usage, std::nullopt, "Codex usage limit reached. " + usage},
      {R"({"message":"m","additionalDetails":" details "})", std::nullopt, "details"},
      {R"({"codexErrorInfo":{"x":{"httpStatusCode":500}},"message":"server"})", std::nullopt, "server"},
      {rate, limits(90), "Codex rate limit reached \u2014 it resets in 2m."},
      {rate, limits(3 * 3600), "Codex rate limit reached \u2014 it resets in 3h."},
      {rate, limits(1), "Codex rate limit reached \u2014 it resets in 1m."},
      {rate, limits(-50), "Codex rate limit reached \u2014 it resets in under a minute."},
      {rate, limits(26 * 3600), "Codex rate limit reached \u2014 it resets in 1d 2h."},
      {rate, limits(86340), "Codex rate limit reached \u2014 it resets in 23h 59m."},
      {rate, limits(86341), "Codex rate limit reached \u2014 it resets in 1d."},
      {rate, std::nullopt, "Codex rate limit reached. slow down"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codex_error_text(js(c.error), c.snapshot ? &*c.snapshot : nullptr, now), c.text) << c.error;
}

TEST(CodexErrors, ResetComesFromUsedUpWindowsOnly) {
  EXPECT_EQ(limit_reset_at(nullptr), std::nullopt);
  // At 99.5 percent the primary window is not used up, so its earlier reset at 10 is passed over
  // for 20.
  auto one = js(R"({"primary":{"usedPercent":99.5,"resetsAt":10},"secondary":{"usedPercent":100,"resetsAt":20}})");
  EXPECT_EQ(limit_reset_at(&one), 20);
  // With both windows used up the later reset counts, since the limit holds until the last one
  // opens.
  auto both = js(R"({"primary":{"usedPercent":100,"resetsAt":30},"secondary":{"usedPercent":100.0,"resetsAt":20}})");
  EXPECT_EQ(limit_reset_at(&both), 30);
  // The percentage may be written as 100.0, but a reset time written as 30.0 is not taken as an
  // integer.
  auto fractional = js(R"({"primary":{"usedPercent":100,"resetsAt":30.0}})");
  EXPECT_EQ(limit_reset_at(&fractional), std::nullopt);
}

TEST(CodexErrors, LimitEventCarriesTheReset) {
  auto snapshot = js(R"({"primary":{"usedPercent":100,"resetsAt":1700000000}})");
  auto limited = limit_reached(js(R"({"codexErrorInfo":"usageLimitExceeded"})"), &snapshot);
  ASSERT_TRUE(limited);
  EXPECT_EQ(testing::event_text(*limited), R"({"type":"limitReached","resetsAt":"2023-11-14T22:13:20Z"})");
  // Without a snapshot the event is still raised, and resetsAt is left out rather than written as
  // null.
  auto bare = limit_reached(js(R"({"codexErrorInfo":{"x":{"httpStatusCode":429}}})"), nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(testing::event_text(*bare), R"({"type":"limitReached"})");
  // A used-up window alone raises no event; the error itself has to be a limit error.
  EXPECT_FALSE(limit_reached(js(R"({"message":"other"})"), &snapshot));
}

}  // namespace
}  // namespace tessarin::harness::codex
