// Pages made with a policy: locked down, confined to their own page, and
// refusing to load anything where the installed WebKitGTK cannot lock them
// down.
#include "design_webview/design_fixture.hpp"
#include "support/captured_run.hpp"
#include "support/required_program.hpp"

namespace tessarin::test {
namespace {

using namespace std::chrono_literals;

std::string policy_members(const std::string& page) {
  return R"("bridge":"","relay":"","policy":{"page":)" + json_string(page) +
         R"(,"pageScript":"document.documentElement.dataset.page='1'","worldScript":"window.fromWorld=7"})";
}

// Why WebKit's web-process sandbox cannot run here, if it cannot.
std::optional<std::string> sandbox_missing() {
  const auto bwrap = find_program("bwrap");
  if (run_captured({*bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "true"}, {}).exit_code != 0)
    return "bwrap cannot make its namespaces on this machine: no web-process sandbox here";
  return std::nullopt;
}

class DesignPolicyTest : public DesignWebviewTest {
protected:
  void SetUp() override {
    NEED_INSTALLED(XvfbServer::missing_tools());
    // The hook of this test names a feature no WebKit has; it can only add
    // to what must be switched off.
    start({{"TESSARIN_DESIGN_WEBVIEW_EXTRA_REQUIRED_FEATURE", "NoSuchFeatureForTests"}});
  }
};

TEST_F(DesignPolicyTest, APageThatCannotBeLockedDownSaysSoOnceAndNeverLoads) {
  const std::string page = prefix(1) + "index.html";
  create(1, policy_members(page));
  auto error = child().wait_for('E', 1, patience);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload, "This WebKitGTK can\u2019t run pages safely: NoSuchFeatureForTests.");
  command(1, "load", R"("url":)" + json_string(page));
  command(1, "reload");
  for (const auto& p : child().drain(2s)) {
    EXPECT_FALSE(p.type == 'A' || p.type == 'L' || p.type == 'C') << p.type << " " << p.payload;
    EXPECT_NE(p.type, 'E') << "one message only";
  }
  // The page exists all the same: it evaluates.
  EXPECT_EQ(eval_text(1, "'alive'"), "alive");
}

// A WebKitGTK that can switch every feature off (under its name or, as
// 2.50 names three of them, without "Enabled") loads the page itself and
// nothing else; one that cannot refuses to load anything.
TEST_F(DesignWebviewTest, APolicyPageLoadsOnlyItsOwnAddressOrNothingWhereItCannotBeLockedDown) {
  const std::string page = prefix(1) + "page.html";
  create(1, policy_members(page));
  std::optional<std::string> refused;
  for (const auto& p : child().drain(1s))
    if (p.type == 'E') refused = p.payload;
  if (refused) {
    EXPECT_TRUE(refused->starts_with("This WebKitGTK can\u2019t run pages safely: ")) << *refused;
    command(1, "load", R"("url":)" + json_string(page));
    for (const auto& p : child().drain(2s)) EXPECT_FALSE(p.type == 'A' || p.type == 'L') << p.payload;
    GTEST_SKIP() << "this WebKitGTK cannot lock a page down (" << *refused << "): the page loads nothing";
  }
  NEED_INSTALLED(missing_program("bwrap"));
  if (auto why = sandbox_missing()) GTEST_SKIP() << *why;

  // Another document of the same chat is not the page.
  command(1, "load", R"("url":)" + json_string(prefix(1) + "other.html"));
  for (const auto& p : child().drain(1s)) EXPECT_NE(p.type, 'A') << p.payload;

  command(1, "load", R"("url":)" + json_string(page + "#part"));
  auto done = serve_until(1, {{"page.html", {coloured_page("white")}}},
                          [](const WebviewPacket& p) { return p.type == 'L' && p.payload == "finished"; });
  ASSERT_TRUE(done) << child().stderr_text();
  // Both scripts of the policy ran, each in its world.
  EXPECT_EQ(eval_text(1, "document.documentElement.dataset.page + String(window.fromWorld)"), "17");
}

}  // namespace
}  // namespace tessarin::test
