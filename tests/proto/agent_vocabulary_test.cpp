#include "proto/agent_vocabulary.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace {

using namespace tessarin::proto;
namespace json = tessarin::json;

TEST(TodoStatus, Words) {
  // Matching is exact and case-sensitive, and a word that is not recognised becomes Pending rather
  // than an error. So "in_progress" is InProgress, but "in progress" with a space is Pending.
  const std::pair<std::string_view, TodoStatus> cases[] = {
      {"done", TodoStatus::Completed},        {"complete", TodoStatus::Completed},
      {"completed", TodoStatus::Completed},   {"active", TodoStatus::InProgress},
      {"inProgress", TodoStatus::InProgress}, {"in_progress", TodoStatus::InProgress},
      {"in-progress", TodoStatus::InProgress}, {"in progress", TodoStatus::Pending},
      {"Done", TodoStatus::Pending},          {"pending", TodoStatus::Pending},
      {"", TodoStatus::Pending}};
  for (auto [word, status] : cases) EXPECT_EQ(todo_status_from_str(word), status) << word;
}

TEST(OptionDetails, OnlyMeaningfulStringsCount) {
  auto options = json::parse(R"([{"description": "  "}, 3, {"preview": "x"}])")->as_array();
  auto details = option_details_from_json(options);
  // One useful entry keeps the whole list, so that details stay at the index of their option: the
  // blank text and the bare 3 become empty details.
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0], (UserInputOptionDetail{}));
  EXPECT_EQ(details[1], (UserInputOptionDetail{}));
  EXPECT_EQ(details[2], (UserInputOptionDetail{std::nullopt, "x"}));

  EXPECT_TRUE(option_details_from_json(json::parse(R"([{}, "a"])")->as_array()).empty());
  auto kept = option_details_from_json(json::parse(R"([{"description": " d ", "preview": 5}])")->as_array());
  ASSERT_EQ(kept.size(), 1u);
  // Blankness decides whether a text counts, but a text that counts keeps its spaces.
  EXPECT_EQ(kept[0].description, " d ");
  EXPECT_EQ(kept[0].preview, std::nullopt);
}

TEST(Subagents, ToolNames) {
  // The name is either "Agent" alone or starts with "Agent: ", where both the colon and the space
  // are needed.
  for (std::string_view yes : {"Agent", "Agent: explore", "Agent: "}) EXPECT_TRUE(is_subagent_tool_name(yes)) << yes;
  for (std::string_view no : {"Agents", "Agent:", "agent", "", "Agent:x"}) EXPECT_FALSE(is_subagent_tool_name(no)) << no;
}

TEST(McpNames, Rule) {
  const std::string longest(64, 'x');
  for (std::string_view ok : {std::string_view("logo.png"), std::string_view("a-b_c"), std::string_view(longest)})
    EXPECT_TRUE(mcp::is_valid_name(ok)) << ok;
  const std::string long_name(65, 'a');
  // 65 bytes is one too many, as the 64 above still pass.
  for (std::string_view bad : {std::string_view(""), std::string_view(".hidden"), std::string_view(long_name),
                               std::string_view("a b"), std::string_view("\xc3\xa9"), std::string_view("a/b")})
    EXPECT_FALSE(mcp::is_valid_name(bad)) << bad;
}

TEST(NamedOverrides, FirstMatchElseDefault) {
  NamedOverrides<int> overrides{{{"a", 1}, {"b", 2}, {"a", 3}}, 7};
  EXPECT_EQ(overrides.value_for("a"), 1);
  EXPECT_EQ(overrides.value_for("b"), 2);
  EXPECT_EQ(overrides.value_for("A"), 7);
}

}  // namespace
