// The desktop preview against the fake tool, and the reply builders: an
// ambiguous app is shown through its focused visible window, an identical
// picture is published once, nothing is published for an agent that lost the
// desktop; a non-PNG image is left out of a reply.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/json/text.hpp"
#include "base/json/codec.hpp"
#include "engine/computer_use/computer_use_methods.hpp"
#include "engine/computer_use/desktop_preview.hpp"
#include "support/fake_quindesk.hpp"

namespace tessarin::engine::computer_use {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view ambiguous = R"({"answers": {
  "screenshot --app=Files": {"ok": false, "error": {"code": "AMBIGUOUS_TARGET", "details": {"candidates": [
    {"id": "A", "visible": true}, {"id": "B", "visible": false}, {"id": "C", "visible": true, "is_focused": true},
    {"id": "D", "visible": true}]}}},
  "screenshot --window-id=C": {"ok": true, "data": {"data": {"png": [8, 6, 90]}}}
}})";

struct Preview : ::testing::Test {
  test::FakeQuindesk fake;
  std::shared_ptr<ComputerUse> cu;
  Preview() {
    for (const auto& [name, value] : fake.env()) ::setenv(name.c_str(), value.c_str(), 1);
    fake.scenario(std::string(ambiguous));
    cu = ComputerUse::create({.backend = nullptr, .tool = DesktopToolLocation{fake.program(), fake.folder() / "home", env::Environment::from_process()}, .clock = rt::system_clock()});
    EXPECT_TRUE(cu->set_enabled(true));
  }
  // Waits (real time, bounded) until `pred` holds of the status.
  template <class P>
  bool eventually(P pred) {
    for (int i = 0; i < 400; ++i) {
      if (pred(cu->status())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(Preview, ShowsTheFocusedVisibleWindowOnceForTheOwner) {
  { ASSERT_TRUE(cu->begin_call("agent-a")); }
  cu->status_channel().modify([](api::ComputerUseStatus& s) { s.busy = false; });
  cu->preview().show({"agent-a", "Files", std::nullopt, 10, std::nullopt}, 3s);
  EXPECT_EQ(cu->status().app, "Files");
  ASSERT_TRUE(eventually([](const api::ComputerUseStatus& s) { return s.frame.has_value(); }));
  const auto frame = *cu->status().frame;
  EXPECT_EQ(frame.kind, api::FrameKind::App);
  EXPECT_EQ(frame.width, 8u);
  EXPECT_EQ(frame.id, DesktopPreview::first_frame_id);
  const auto shots = fake.commands();
  ASSERT_GE(shots.size(), 2u);
  EXPECT_EQ(shots[0], "screenshot --app=Files");
  EXPECT_EQ(shots[1], "screenshot --window-id=C");
  // A second capture a second later finds the same picture: not published again.
  ASSERT_TRUE(eventually([&](const api::ComputerUseStatus&) { return fake.commands().size() >= 4; }));
  EXPECT_EQ(cu->status().frame->id, frame.id);
  // Switching off stops the worker and clears the frame.
  ASSERT_TRUE(cu->set_enabled(false));
  EXPECT_FALSE(cu->status().frame);
  EXPECT_FALSE(cu->preview().has_target());
}

TEST_F(Preview, NothingIsPublishedForAnotherAgent) {
  { ASSERT_TRUE(cu->begin_call("agent-b")); }
  cu->preview().show({"agent-a", "Files", std::nullopt, 10, std::nullopt}, 2s);
  ASSERT_TRUE(eventually([&](const api::ComputerUseStatus&) { return fake.commands().size() >= 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cu->status().frame);
}

TEST(Replies, ImagesOnlyAsPngAndMeasuredFractions) {
  DesktopToolResult r;
  r.image = "not a png";
  r.image_size = png_size(*r.image);
  EXPECT_EQ(json::write(json::to_value(desktop_tool_reply(r))),
            R"({"app":"Desktop","appId":null,"window":null,"action":null,"windowChanged":null,"note":"","tree":""})");
  ScreenOutcome o;
  o.png = "png";
  o.measured = true;
  o.fraction = std::nanf("");
  auto reply = json::write(json::to_value(computer_use_action_reply(o)));
  EXPECT_NE(reply.find(R"("screenChanged":false,"changedFraction":null)"), std::string::npos) << reply;
  o.fraction = 0.25f;
  reply = json::write(json::to_value(computer_use_action_reply(o)));
  EXPECT_NE(reply.find(R"("screenChanged":true,"changedFraction":0.25)"), std::string::npos) << reply;
  o.measured = false;
  reply = json::write(json::to_value(computer_use_action_reply(o)));
  EXPECT_NE(reply.find(R"("screenChanged":null,"changedFraction":null)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("image":{"mimeType":"image/png","data":"cG5n"})"), std::string::npos) << reply;
}

}  // namespace
}  // namespace tessarin::engine::computer_use
