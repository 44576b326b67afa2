// The computer-use params: the switches, one app, the desktop request taken
// as sent, the action requests refusing unknown and repeated keys, and the
// status record's JSON form.
#include <gtest/gtest.h>

#include "api/computer_use/computer_use_params.hpp"
#include "api/computer_use/computer_use_replies.hpp"
#include "base/json/codec.hpp"
#include "base/json/text.hpp"

namespace tessarin::api {
namespace {

// Reads `json` as `T`, expects that to fail and returns the error's message, so each case can
// compare the whole text. If the read succeeds, the empty string returned makes the caller's
// comparison fail too, and no error is asked of a result that holds none.
template <class T>
std::string refusal(std::string_view json) {
  auto r = json::read<T>(json);
  EXPECT_FALSE(r) << json;
  return r ? "" : r.error().message();
}

TEST(ComputerUseParams, ReadersAndTheirTexts) {
  EXPECT_EQ(refusal<SetEnabledParams>("{}"), "missing field `enabled`");
  EXPECT_EQ(refusal<SetEnabledParams>("null"), "invalid type: null, expected struct SetEnabledParams");
  EXPECT_EQ(refusal<AppParams>(R"({"caller":"a"})"), "missing field `app`");
  EXPECT_EQ(refusal<AppActParams>(R"({"app":"Files"})"), "missing field `action`");
  // The repeated key sits inside the nested action object, so the check has to reach below the top
  // level of the params.
  EXPECT_EQ(refusal<ActParams>(R"({"action":{"action":"click","x":1,"x":2}})"), "duplicate field `x`");
  EXPECT_EQ(refusal<ActParams>(R"({"action":{"action":"click","z":1}})"),
            "unknown field `z`, expected one of `action`, `x`, `y`, `to_x`, `to_y`, `button`, `clicks`, `direction`, "
            "`amount`, `text`, `keys`, `seconds`, `width`, `height`");
  // 256 is one past 255, the largest u8, and is refused rather than wrapped to 0.
  EXPECT_EQ(refusal<AppActParams>(R"({"app":"A","action":{"action":"click","clicks":256}})"),
            "invalid value: integer `256`, expected u8");
  // A null request counts as present and is kept as a JSON null, while the caller left out here
  // reads as empty.
  auto desktop = json::read<DesktopParams>(R"({"request":null})");
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(desktop->request.is_null());
  EXPECT_FALSE(desktop->caller);
  auto app = json::read<AppActParams>(R"({"app":"A","caller":"c","action":{"action":"set_value","element_index":"+7","value":false}})");
  ASSERT_TRUE(app);
  // The index was sent as a string and must be written back as one, plus sign included; a reader
  // that turned it into a number would lose both.
  EXPECT_EQ(json::write(*app->action.element_index), R"("+7")");
}

TEST(ComputerUseReplies, StatusAndDesktopReplyForms) {
  ComputerUseStatus status;
  status.supported = true;
  status.permissions = {{PermissionKind::Accessibility, true}};
  EXPECT_EQ(json::write(json::to_value(status)),
            R"({"supported":true,"enabled":false,"owner":null,"busy":false,"lastAction":null,"lastNote":null,)"
            R"("frame":null,"app":null,"personalData":false,"clipboardSecrets":false,)"
            R"("permissions":[{"kind":"accessibility","granted":true}]})");
  // Three of the empty optionals come out as null, but the last two leave no key at all. The tree
  // is text, so its braces are written inside quotes.
  DesktopToolReply reply{"Desktop", std::nullopt, std::nullopt, "status", std::nullopt, "", "{}", std::nullopt, std::nullopt};
  EXPECT_EQ(json::write(json::to_value(reply)),
            R"({"app":"Desktop","appId":null,"window":null,"action":"status","windowChanged":null,"note":"","tree":"{}"})");
}

}  // namespace
}  // namespace tessarin::api
