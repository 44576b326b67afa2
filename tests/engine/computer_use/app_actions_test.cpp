// App action requests: each kind's fields and refusals, element numbers in
// their accepted forms, all checked before the missing app back end answers.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "engine/computer_use/app_actions.hpp"

namespace tessarin::engine::computer_use {
namespace {

// Each row pairs a request's JSON with the refusal text check_app_action must give, an empty text
// meaning that the request is accepted. The loop decodes a row, checks it and compares the
// outcome, without building a ComputerUse or an app provider, so a verdict rests on the request
// alone. Values of the wrong type, such as `true` for an element number or a list for `value`,
// still have to decode, because their refusal is expected from the check and not from the JSON
// reader.
TEST(AppActionRequest, KindsAndRefusals) {
  // Near pairs mark the edges. " CLICK " is trimmed and lowercased, while a button may vary in
  // case but not carry a space. Blank text can be typed, yet a blank secondary action counts as
  // missing.
  const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {R"({"action":" CLICK ","element_index":7})", ""},
      {R"({"action":"click","element_index":" +7 "})", ""},
      {R"({"action":"click","x":799.5,"y":0})", ""},
      {R"({"action":"click","element_index":7,"x":1})",
       "a `click` needs either `element_index` or both `x` and `y` (pixels of the app's latest image)"},
      {R"({"action":"click","x":1})", "a `click` needs either `element_index` or both `x` and `y` (pixels of the app's latest image)"},
      {R"({"action":"click","element_index":-1})", "`element_index` is an element number, not -1"},
      {R"({"action":"click","element_index":1.5})", "`element_index` is an element number, not 1.5"},
      {R"({"action":"click","element_index":"7a"})", R"(`element_index` is an element number, not "7a")"},
      {R"({"action":"click","element_index":""})", R"(`element_index` is an element number, not "")"},
      {R"({"action":"click","element_index":true})", "`element_index` is an element number, not true"},
      {R"({"action":"click","element_index":1,"button":"Right"})", ""},
      {R"({"action":"click","element_index":1,"button":" right"})", "`button` is left, right or middle, not ` right`"},
      {R"({"action":"click","element_index":1,"clicks":3})", "`clicks` is 1 (single) or 2 (double)"},
      {R"({"action":"scroll","element_index":1})", "a `scroll` needs `direction`: up, down, left or right"},
      {R"({"action":"scroll","element_index":1,"direction":"UP","amount":0})", "`amount` is 1 to 20 pages"},
      {R"({"action":"scroll","element_index":1,"direction":"up","amount":21})", "`amount` is 1 to 20 pages"},
      {R"({"action":"set_value","value":"x"})", "`set_value` needs `element_index`"},
      {R"({"action":"set_value","element_index":2,"value":[1]})", "`set_value` needs `value`"},
      {R"({"action":"set_value","element_index":2,"value":""})", ""},
      {R"({"action":"type_text","text":"   "})", ""},
      {R"({"action":"type_text","text":""})", "`type_text` needs non-empty `text`"},
      {R"({"action":"press_key"})", "`press_key` needs `key`"},
      {R"({"action":"press_key","key":"ctrl++"})",
       "`ctrl++` is not a key or chord. Examples: enter, escape, tab, ctrl+s, alt+f4, shift+tab, ctrl+shift+esc, "
       "win+r, f5, pagedown, a."},
      {R"({"action":"perform_secondary_action","element_index":1,"secondary_action":"  "})",
       "`perform_secondary_action` needs `action`, one the element lists"},
      {R"({"action":"wave"})",
       "Unknown app action `wave`. Use click, perform_secondary_action, set_value, type_text, press_key or scroll."},
  };
  // The binding named json does not hide the namespace: a name before `::` is looked up among
  // namespaces and types, so json::read still resolves.
  for (auto [json, refusal] : rows) {
    auto request = json::read<api::AppActionRequest>(json);
    // A row that fails to decode ends the test here, since the next line dereferences the result;
    // a wrong refusal further down lets the remaining rows run.
    ASSERT_TRUE(request) << json;
    auto checked = check_app_action(*request);
    // Success is mapped to the empty string, so one comparison covers both kinds of row and a
    // mismatch prints the refusal that came back.
    EXPECT_EQ(checked ? "" : checked.error(), refusal) << json;
  }
  // 2001 characters is one past the limit of 2000. The text is built here and not in the table,
  // whose string_view fields would outlive a temporary string.
  auto long_text = json::read<api::AppActionRequest>(R"({"action":"type_text","text":")" + std::string(2001, 'a') + R"("})");
  EXPECT_EQ(check_app_action(*long_text).error(), "`text` is limited to 2000 characters per call");
}

}  // namespace
}  // namespace tessarin::engine::computer_use
