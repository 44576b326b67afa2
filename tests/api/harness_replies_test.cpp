// The agent and harness replies: members in table order, which optional
// members are left out, and every enumeration's texts in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/replies/harness_replies.hpp"
#include "api_test_util.hpp"

namespace tessarin::api {
namespace {

using testing::reply_text;
using Case = testing::ReplyCase;

TEST(HarnessReplies, UpdateStates) {
  // Sets just the four members that are written in every state. `can_apply` is left at its
  // default, yet its key still appears as false, unlike the optional members, which disappear when
  // unset.
  const HarnessUpdate bare{.harness = HarnessKind::Codex,
                           .source = HarnessUpdateSource::ManagedByTessarin,
                           .policy = HarnessUpdatePolicy::AutoWhenIdle,
                           .phase = HarnessUpdatePhase::WaitingForIdle};
  // Fills in the remaining members on a copy of `bare`. The order of these assignments has no
  // effect on the text: the source, policy and phase taken from `bare` come out after the channel
  // and before the progress.
  HarnessUpdate full = bare;
  full.installed_version = "1.0.0";
  full.latest_version = "1.2.0";
  full.channel = "stable";
  full.progress = HarnessUpdateProgress{.completed_bytes = 10, .total_bytes = 100, .message = "downloading"};
  // A negative time is written unchanged, so the member is signed and -1 does not wrap to a huge
  // number.
  full.checked_at = -1;
  full.error = HarnessUpdateError{.message = "no network", .retryable = true, .kind = HarnessUpdateErrorKind::Check};
  full.can_apply = true;
  full.manual_command = "npm i -g codex";
  HarnessUpdate unknown_progress = bare;
  unknown_progress.progress = HarnessUpdateProgress{};
  HarnessUpdate partial_progress = bare;
  // Zero is a known total and is written as 0, while the completed bytes, never set, have no key.
  // Testing the value instead of its presence would drop both.
  partial_progress.progress = HarnessUpdateProgress{.total_bytes = 0};
  const Case cases[] = {
      {reply_text(bare),
       R"({"harness":"codex","source":"managed-by-tessarin","policy":"auto-when-idle","phase":"waiting-for-idle","canApply":false})"},
      {reply_text(full),
       R"({"harness":"codex","installedVersion":"1.0.0","latestVersion":"1.2.0","channel":"stable",)"
       R"("source":"managed-by-tessarin","policy":"auto-when-idle","phase":"waiting-for-idle",)"
       R"("progress":{"completedBytes":10,"totalBytes":100,"message":"downloading"},"checkedAt":-1,)"
       R"("error":{"message":"no network","retryable":true,"kind":"check"},"canApply":true,"manualCommand":"npm i -g codex"})"},
      // Progress that knows nothing is an empty object; no progress, no key.
      {reply_text(unknown_progress),
       R"({"harness":"codex","source":"managed-by-tessarin","policy":"auto-when-idle","phase":"waiting-for-idle","progress":{},"canApply":false})"},
      {reply_text(partial_progress.progress), R"({"totalBytes":0})"},
      {reply_text(std::vector<HarnessUpdate>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(HarnessReplies, SignInStartAndPoll) {
  // The callback port has a key only when it is set, so the paste-code sign-in shows none. 65535
  // is the highest TCP port and passes unchanged. The pairing expiry is far beyond 32 bits, so it
  // needs a 64-bit member to be written whole.
  const Case cases[] = {
      {reply_text(AgentLoginStart{.login_id = "l1", .url = "https://x", .mode = AgentLoginMode::PasteCode}),
       R"({"loginId":"l1","url":"https://x","mode":"paste-code"})"},
      {reply_text(AgentLoginStart{
           .login_id = "l1", .url = "https://x", .mode = AgentLoginMode::Browser, .callback_port = 65535}),
       R"({"loginId":"l1","url":"https://x","mode":"browser","callbackPort":65535})"},
      {reply_text(AgentLoginPoll{.status = AgentLoginStatus::Pending}), R"({"status":"pending"})"},
      {reply_text(AgentLoginPoll{.status = AgentLoginStatus::Error, .message = "denied", .url = "u", .callback_port = 1}),
       R"({"status":"error","message":"denied","url":"u","callbackPort":1})"},
      {reply_text(PairingOffer{.uri = "tessarin://pair?x", .code = "123-456", .expires_at = 1700000000000}),
       R"({"uri":"tessarin://pair?x","code":"123-456","expiresAt":1700000000000})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(HarnessReplies, EnumerationTextsInOrder) {
  // Writes the enumerators 0 to `count` - 1 of one enumeration. The argument `first` lends only
  // its type, and its value is not read. A space follows each text, the last included, which is
  // why the expected strings end in one. For `AgentLoginMode` with a count of 2, the casts of 0
  // and 1 give "paste-code" and "browser".
  auto texts = [](auto first, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += reply_text(static_cast<decltype(first)>(i)) + " ";
    return out;
  };
  // The count is given by hand and must equal the number of enumerators: one added beyond it would
  // go unchecked, and a cast past the last would ask for a value that has no name.
  EXPECT_EQ(texts(HarnessUpdatePhase{}, 12),
            R"("dormant" "checking" "current" "available" "waiting-for-idle" "preparing" "downloading" )"
            R"("installing" "verifying" "updated" "manual-action-required" "failed" )");
  EXPECT_EQ(texts(HarnessUpdateSource{}, 6), R"("npm" "homebrew" "cargo" "vendor" "managed-by-tessarin" "unknown" )");
  EXPECT_EQ(texts(HarnessUpdatePolicy{}, 3), R"("notify" "auto-when-idle" "off" )");
  EXPECT_EQ(texts(HarnessUpdateErrorKind{}, 2), R"("check" "install" )");
  EXPECT_EQ(texts(AgentLoginMode{}, 2), R"("paste-code" "browser" )");
  EXPECT_EQ(texts(AgentLoginStatus{}, 3), R"("pending" "done" "error" )");
}

}  // namespace
}  // namespace tessarin::api
