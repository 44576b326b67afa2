// The gate and the switches on the simulated clock: off, busy, the owner
// rule with its 120 s of silence, what a takeover and a switch-off clear,
// the switches' preconditions and what the status shows.
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/clock.hpp"
#include "engine/computer_use/computer_use.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::computer_use {
namespace {

using namespace std::chrono_literals;
using Kind = ComputerUseError::Kind;

// The smallest answer with something to remember: one object that carries a ref. Storing it makes
// the size of the snapshot store 1, which is how the takeover tests see whether it was cleared.
json::Value ref_answer() {
  json::Object o;
  o.set("ref", "@s:e1");
  return json::Value(std::move(o));
}

// Members are built in the order they are declared, and `cu` is made from `clock` and `dir`, so it
// must stay below them. Each test starts with the main switch off.
struct Gate : ::testing::Test {
  rt::SimClock clock;
  test::TempDir dir;
  std::shared_ptr<ComputerUse> cu = ComputerUse::create(
      {.backend = nullptr, .tool = DesktopToolLocation{"/bin/false", dir.path() / "quindesk", env::Environment::from_process()}, .clock = clock});

  Kind refused(const std::string& caller) {
    auto g = cu->begin_call(caller);
    EXPECT_FALSE(g) << caller;
    return g ? Kind::Message : g.error().kind;
  }
};

TEST_F(Gate, OffUnsupportedAndBusy) {
  EXPECT_EQ(refused("a"), Kind::Off);
  // With neither a backend nor a tool, Unsupported wins over Off, both for the switch and for a
  // call.
  auto none = ComputerUse::create({.backend = nullptr, .tool = std::nullopt, .clock = clock});
  EXPECT_FALSE(none->status().supported);
  EXPECT_EQ(none->set_enabled(true).error().kind, Kind::Unsupported);
  EXPECT_EQ(none->begin_call("a").error().kind, Kind::Unsupported);

  ASSERT_TRUE(cu->set_enabled(true));
  EXPECT_TRUE(cu->status().supported);
  // Holding `first` keeps the call open for the rest of the test. The gate admits one call at a
  // time, so even the owner's second call is Busy, and the refusals leave the owner as it was.
  auto first = cu->begin_call("a");
  ASSERT_TRUE(first);
  EXPECT_TRUE(cu->status().busy);
  EXPECT_EQ(refused("a"), Kind::Busy);
  EXPECT_EQ(refused("b"), Kind::Busy);
  EXPECT_EQ(cu->status().owner, "a");
}

TEST_F(Gate, AnotherAgentWaitsOutTheOwnersSilence) {
  ASSERT_TRUE(cu->set_enabled(true));
  { ASSERT_TRUE(cu->begin_call("a")); }
  cu->with_state([](ComputerUseState& s) {
    s.snapshots.remember({"Files", std::nullopt, 1}, ref_answer());
    s.frame_counter = 7;
  });
  // At 119.9 s the owner still holds the desktop. The further 100 ms makes exactly 120 s, which is
  // enough. The refused attempt in between does not start the silence anew, or b would have to
  // wait longer.
  clock.advance(119'900ms);
  auto busy = cu->begin_call("b");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Computer Use is in use by another agent (a). Try again when it is done.");
  clock.advance(100ms);
  { ASSERT_TRUE(cu->begin_call("b")); }
  EXPECT_EQ(cu->status().owner, "b");
  cu->with_state([](ComputerUseState& s) {
    // The takeover drops the former owner's refs, so b cannot act on what a saw.
    EXPECT_EQ(s.snapshots.size(), 0u);
    EXPECT_EQ(s.frame_counter, 7u);  // ids keep counting
  });
  // The owner itself goes on after any silence, its state untouched.
  cu->with_state([](ComputerUseState& s) {
    s.snapshots.remember({"Files", std::nullopt, 1}, ref_answer());
  });
  // An hour is far beyond the 120 s, but the caller is still the owner, so nothing is cleared.
  clock.advance(3600s);
  { ASSERT_TRUE(cu->begin_call("b")); }
  cu->with_state([](ComputerUseState& s) { EXPECT_EQ(s.snapshots.size(), 1u); });
}

// The switches build on each other: personal data needs the main switch, and clipboard secrets
// need personal data. Turning clipboard secrets off is accepted even while the others are off.
TEST_F(Gate, SwitchesAndTheirPreconditions) {
  EXPECT_EQ(cu->set_personal_data(true).error().kind, Kind::Off);
  EXPECT_EQ(cu->set_clipboard_secrets(true).error().text(),
            "Reading the clipboard and notifications is off. Ask the user to turn on Clipboard and notifications in "
            "Settings → Computer Use; nothing was read or sent.");
  EXPECT_TRUE(cu->set_clipboard_secrets(false));
  ASSERT_TRUE(cu->set_enabled(true));
  ASSERT_TRUE(cu->set_personal_data(true));
  ASSERT_TRUE(cu->set_clipboard_secrets(true));
  EXPECT_TRUE(cu->status().clipboard_secrets);
  // Turning personal data off takes clipboard secrets with it, and turning it on again does not
  // bring them back.
  ASSERT_TRUE(cu->set_personal_data(false));
  EXPECT_FALSE(cu->clipboard_secrets());
  EXPECT_FALSE(cu->status().clipboard_secrets);
  ASSERT_TRUE(cu->set_personal_data(true));
  EXPECT_FALSE(cu->clipboard_secrets());  // turned on again by hand only
}

TEST_F(Gate, SwitchingOffEndsTheSessionAndClearsTheToolHome) {
  ASSERT_TRUE(cu->set_enabled(true));
  ASSERT_TRUE(cu->set_personal_data(true));
  // Makes the tool's home exist, so that the later check sees a real removal and not a folder that
  // was never there.
  std::filesystem::create_directories(dir.path() / "quindesk" / "state");
  {
    auto g = cu->begin_call("a");
    ASSERT_TRUE(g);
    DesktopToolResult r;
    r.app = "Files";
    r.action = "click in Files";
    ASSERT_TRUE(cu->finish_app_call(r));
  }
  EXPECT_EQ(cu->status().app, "Files");
  EXPECT_EQ(cu->status().last_action, "click in Files");
  EXPECT_FALSE(cu->status().busy);
  ASSERT_TRUE(cu->set_enabled(false));
  auto s = cu->status();
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.owner);
  EXPECT_FALSE(s.app);
  EXPECT_FALSE(s.last_action);
  EXPECT_FALSE(s.personal_data);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "quindesk"));
  ASSERT_TRUE(cu->set_enabled(true));
  // The main switch comes back alone; personal data has to be granted again.
  EXPECT_FALSE(cu->personal_data());
  { ASSERT_TRUE(cu->begin_call("b")); }  // admitted at once
}

TEST_F(Gate, FailuresAfterTheGateAreTheLastNote) {
  ASSERT_TRUE(cu->set_enabled(true));
  auto g = cu->begin_call("a");
  ASSERT_TRUE(g);
  // The failure is handed back as a failure, and its text becomes the last note.
  auto out = cu->finish_app_call(std::unexpected(ComputerUseError::message("`click` needs `ref`")));
  EXPECT_FALSE(out);
  EXPECT_EQ(cu->status().last_note, "`click` needs `ref`");
  // `g` is still in scope here, so it is finish_app_call that ends the busy state.
  EXPECT_FALSE(cu->status().busy);
}

// Runs on the system clock, since the pause has to pass in real time while another thread turns
// the switch.
TEST(Pause, SwitchingOffEndsAPauseWithinASlice) {
  test::TempDir dir;
  auto cu = ComputerUse::create({.backend = nullptr, .tool = DesktopToolLocation{"/bin/false", dir.path(), env::Environment::from_process()}, .clock = rt::system_clock()});
  ASSERT_TRUE(cu->set_enabled(true));
  std::thread off([&] {
    std::this_thread::sleep_for(100ms);
    (void)cu->set_enabled(false);
  });
  const auto start = std::chrono::steady_clock::now();
  auto paused = cu->pause(10s);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, because a failed ASSERT returns at once, and destroying a thread
  // that is still joinable terminates the program.
  off.join();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text(), "Computer Use was turned off during the action; the rest of it was not sent.");
  // The switch goes off after about 100 ms, so 2 s leaves room for a slow machine and is still far
  // below the full 10 s pause.
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace tessarin::engine::computer_use
