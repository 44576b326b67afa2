/*
 * Checks how JSON usage replies become lists of AgentUsageWindow values, how a plan name becomes a
 * label, and how timestamps are read and windows written back as JSON. Replies are literals that
 * go through parse, and expected times go through at; both dereference their result unchecked, so
 * the text given to them must be valid. Malformed input is therefore tested with well-formed JSON
 * holding wrong types or values.
 */
#include "proto/usage_windows.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/time/rfc3339.hpp"

namespace {

using namespace tessarin::proto;
namespace json = tessarin::json;

json::Value parse(std::string_view text) { return *json::parse(text); }
UtcTime at(std::string_view text) { return UtcTime{*tessarin::parse_rfc3339(text)}; }

TEST(ClaudeUsage, Windows) {
  // The offset is taken into account: 10:00 at +02:00 is 08:00 UTC. seven_day has no utilization,
  // so it gives no window, whatever its resets_at holds.
  auto one = usage::claude_windows(
      parse(R"({"five_hour":{"utilization":40,"resets_at":"2026-03-04T10:00:00+02:00"},"seven_day":{"resets_at":1}})"));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (AgentUsageWindow{"Session", 0.4f, at("2026-03-04T08:00:00Z")}));

  // seven_day stands first in the input, yet Session must come out first. 130 percent becomes 1.3
  // and is not clamped to 1, and an unreadable reset time costs only that time, not the window.
  auto both = usage::claude_windows(
      parse(R"({"seven_day":{"utilization":130.0},"five_hour":{"utilization":2.5,"resets_at":"bad"}})"));
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], (AgentUsageWindow{"Session", 0.025f, std::nullopt}));
  EXPECT_EQ((*both)[1], (AgentUsageWindow{"Week", 1.3f, std::nullopt}));

  // When no window can be read the answer is nullopt, not an empty list. A number given as a
  // string does not count as a utilization.
  EXPECT_EQ(usage::claude_windows(parse(R"({"other":1})")), std::nullopt);
  EXPECT_EQ(usage::claude_windows(parse(R"({"five_hour":{"utilization":"40"}})")), std::nullopt);
  EXPECT_EQ(usage::claude_windows(parse("[1]")), std::nullopt);
}

TEST(CodexUsage, WindowLengthsAndLabels) {
  struct Case {
    std::string seconds;
    std::string label;
  };
  // Week starts at 5 days (432000 s) and Month at 28 days (2419200 s); one second less keeps the
  // shorter label. Fractions, negative numbers, values too large for a signed 64-bit integer and
  // strings fall back to Session.
  const Case cases[] = {{"18000", "Session"},   {"604800", "Week"},  {"431999", "Session"}, {"432000", "Week"},
                        {"2419199", "Week"},    {"2419200", "Month"}, {"3.5", "Session"},   {"-5000000", "Session"},
                        {"18446744073709551615", "Session"}, {"\"604800\"", "Session"}};
  for (const auto& c : cases) {
    // The text is spliced in raw, so a case can hold any JSON token, quotes included. The variable
    // can share the namespace's name because lookup before :: ignores variables.
    auto usage = usage::codex_windows(
        parse(R"({"rate_limit":{"primary_window":{"used_percent":10,"limit_window_seconds":)" + c.seconds + "}}}"));
    ASSERT_TRUE(usage.has_value()) << c.seconds;
    ASSERT_EQ(usage->windows.size(), 1u);
    EXPECT_EQ(usage->windows[0].label, c.label) << c.seconds;
  }
}

TEST(CodexUsage, ListAndPlan) {
  // The secondary window spells its field resets_at, which is not read here, so it has no reset
  // time. A reset_at of 0 is a real time, the epoch, and not a missing one.
  auto usage = usage::codex_windows(parse(R"({
    "plan_type": "plus",
    "rate_limit": {
      "primary_window": {"used_percent": 25, "limit_window_seconds": 18000, "reset_at": 0},
      "secondary_window": {"used_percent": 50.5, "limit_window_seconds": 604800, "resets_at": 5}
    }})"));
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->plan_label, "ChatGPT Plus");
  ASSERT_EQ(usage->windows.size(), 2u);
  EXPECT_EQ(usage->windows[0], (AgentUsageWindow{"Session", 0.25f, at("1970-01-01T00:00:00Z")}));
  EXPECT_EQ(usage->windows[1], (AgentUsageWindow{"Week", 0.505f, std::nullopt}));

  auto no_plan = usage::codex_windows(parse(R"({"rate_limit":{"secondary_window":{"used_percent":1}}})"));
  ASSERT_TRUE(no_plan.has_value());
  EXPECT_EQ(no_plan->plan_label, std::nullopt);
  auto empty_plan =
      usage::codex_windows(parse(R"({"plan_type":"","rate_limit":{"primary_window":{"used_percent":1}}})"));
  ASSERT_TRUE(empty_plan.has_value());
  EXPECT_EQ(empty_plan->plan_label, std::nullopt);

  // Windows count only inside a rate_limit object; a primary_window at the root is not found.
  EXPECT_EQ(usage::codex_windows(parse(R"({"rate_limit":{}})")), std::nullopt);
  EXPECT_EQ(usage::codex_windows(parse(R"({"rate_limit":[]})")), std::nullopt);
  EXPECT_EQ(usage::codex_windows(parse(R"({"primary_window":{"used_percent":1}})")), std::nullopt);
}

TEST(PlanLabels, FirstCharacterUpperCased) {
  EXPECT_EQ(usage::chatgpt_plan_label("plus"), "ChatGPT Plus");
  EXPECT_EQ(usage::chatgpt_plan_label("pro"), "ChatGPT Pro");
  EXPECT_EQ(usage::chatgpt_plan_label("team_max"), "ChatGPT Team_max");
  EXPECT_EQ(usage::chatgpt_plan_label("\xc3\x9f" "x"), "ChatGPT SSx");  // full mapping of sharp s
  // The change works on characters, not bytes: the leading c3 a9 becomes c3 89, and the same
  // letter at the end stays as it is.
  EXPECT_EQ(usage::chatgpt_plan_label("\xc3\xa9t\xc3\xa9"), "ChatGPT \xc3\x89t\xc3\xa9");
  EXPECT_EQ(usage::chatgpt_plan_label(""), std::nullopt);
  EXPECT_EQ(usage::chatgpt_plan_label(std::nullopt), std::nullopt);
}

TEST(JsonTimestamps, Forms) {
  auto ts = [](std::string_view text) {
    json::Value v = parse(text);
    auto t = json_timestamp(&v);
    return t ? std::optional<std::string>(tessarin::format_rfc3339(*t)) : std::nullopt;
  };
  EXPECT_EQ(ts("0"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ts("-1"), "1969-12-31T23:59:59Z");
  EXPECT_EQ(ts("1766000000"), "2025-12-17T19:33:20Z");
  // Only whole numbers of seconds are read. The next value exceeds a signed 64-bit integer; the
  // one after fits, but lies millions of years past 9999, the last year RFC 3339 can write.
  EXPECT_EQ(ts("1.5"), std::nullopt);
  EXPECT_EQ(ts("18446744073709551615"), std::nullopt);
  EXPECT_EQ(ts("99999999999999"), std::nullopt);
  EXPECT_EQ(ts(R"("2026-01-02T03:04:05.5-01:00")"), "2026-01-02T04:04:05.500Z");
  EXPECT_EQ(ts(R"("yesterday")"), std::nullopt);
  EXPECT_EQ(ts("null"), std::nullopt);
  EXPECT_EQ(json_timestamp(nullptr), std::nullopt);
}

TEST(UsageWindowJson, Writing) {
  AgentUsageWindow window{"Week", 0.25f, at("2026-01-02T03:04:05Z")};
  EXPECT_EQ(json::write(window), R"({"label":"Week","usedFraction":0.25,"resetsAt":"2026-01-02T03:04:05Z"})");
  // The number must be written in the float's own shortest form: widened to double, 1.3f would
  // print as 1.2999999523162842. A missing reset time leaves its key out instead of writing null.
  EXPECT_EQ(json::write(AgentUsageWindow{"Session", 1.3f, std::nullopt}), R"({"label":"Session","usedFraction":1.3})");
}

}  // namespace
