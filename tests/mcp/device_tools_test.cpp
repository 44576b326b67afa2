// whoami, list_devices, list_projects, list_harnesses and list_models
// through the tool-call dispatcher against scripted snapshots.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "mcp/tools/arguments.hpp"
#include "mcp/tools/catalog_reads.hpp"
#include "read_tools_fixture.hpp"

namespace tessarin::mcp {
namespace {

using test_support::at;
using test_support::member;
using test_support::ReadTools;
using tessarin::test::FakeEngine;

// Ages are cut to whole seconds before they are compared, and 70 still counts as online:
// 23:58:49.100 is 70.9 seconds before midnight, so it passes as 70, while 23:58:49 is 71 and
// fails. A time ahead of the clock is online and a null one is offline, except for the local
// device, which is online regardless.
TEST_F(ReadTools, DevicesOnlineWithin70Seconds) {
  // now is 2026-01-01T00:00:00Z
  snapshot("WatchDevices", R"([
    {"id":"here","name":"Here","platform":"linux","lastSeenAt":null,"createdAt":null},
    {"id":"d70","name":"Seventy","platform":"macos","lastSeenAt":"2025-12-31T23:58:50Z","createdAt":null,"version":"1.2.3"},
    {"id":"d71","name":"SeventyOne","platform":"macos","lastSeenAt":"2025-12-31T23:58:49.000Z","createdAt":null},
    {"id":"d70.9","name":"Almost","platform":"macos","lastSeenAt":"2025-12-31T23:58:49.100Z","createdAt":null},
    {"id":"future","name":"Future","platform":"windows","lastSeenAt":"2026-01-01T00:05:00Z","createdAt":null},
    {"id":"never","name":"Never","platform":"linux","lastSeenAt":null,"createdAt":null}])");
  reply("LocalDevice", R"({"deviceId":"here"})");
  auto t = tools();
  // An argument the tool does not know is ignored. Times are written again on the way out:
  // "49.000Z" loses its zero fraction, while "49.100Z" keeps all three digits.
  EXPECT_EQ(call(*t, "list_devices", R"({"ignored":true})"),
            R"({"devices":[)"
            R"({"id":"here","name":"Here","platform":"linux","local":true,"online":true,"lastSeenAt":null,"version":null},)"
            R"({"id":"d70","name":"Seventy","platform":"macos","local":false,"online":true,"lastSeenAt":"2025-12-31T23:58:50Z","version":"1.2.3"},)"
            R"({"id":"d71","name":"SeventyOne","platform":"macos","local":false,"online":false,"lastSeenAt":"2025-12-31T23:58:49Z","version":null},)"
            R"({"id":"d70.9","name":"Almost","platform":"macos","local":false,"online":true,"lastSeenAt":"2025-12-31T23:58:49.100Z","version":null},)"
            R"({"id":"future","name":"Future","platform":"windows","local":false,"online":true,"lastSeenAt":"2026-01-01T00:05:00Z","version":null},)"
            R"({"id":"never","name":"Never","platform":"linux","local":false,"online":false,"lastSeenAt":null,"version":null}]})");
  // The same tools object has to pick up the new snapshot, so the device list must not be held
  // over from the first call.
  snapshot("WatchDevices", "[]");
  EXPECT_EQ(call(*t, "list_devices"), R"({"devices":[]})");
}

TEST_F(ReadTools, ListDevicesFailures) {
  auto t = tools();
  // An object where the list itself is expected. Just the fixed start of the error is compared,
  // since the rest is the reader's own detail.
  snapshot("WatchDevices", R"({"devices":[]})");
  reply("LocalDevice", R"({"deviceId":"here"})");
  EXPECT_TRUE(call(*t, "list_devices").starts_with("error: WatchDevices: unexpected shape: ")) << call(*t, "list_devices");
  snapshot("WatchDevices", "[]");
  // A reply without deviceId fails the whole call, even with no devices to mark as local.
  reply("LocalDevice", R"({"id":"here"})");
  EXPECT_EQ(call(*t, "list_devices"), "error: LocalDevice reply missing deviceId");
}

TEST_F(ReadTools, WhoamiInAndOutOfAChat) {
  reply("LocalDevice", R"({"deviceId":"here"})");
  reply("EngineInfo", R"({"version":"1","workspaceScope":"synced"})");
  snapshot("WatchChats", R"([{"id":"c1","deviceId":"here","title":"Mine","archived":false,"createdAt":"2025-06-01T00:00:00Z"}])");
  snapshot("WatchSpaces", "[]");
  snapshot("WatchSessions", "[]");
  const std::string outside = R"({"chat":null,"originDeviceId":null,"localDeviceId":"here","workspaceScope":"synced",)"
                              R"("note":"Not running inside a chat: messages are sent without attribution."})";
  EXPECT_EQ(call(*tools(), "whoami"), outside);
  // Pins both the calls and their order. It stands before the later whoami calls, which would add
  // their own.
  EXPECT_EQ(engine.methods(), (std::vector<std::string>{"LocalDevice", "EngineInfo"}));

  // A chat id that is not in the snapshot is no error: the chat is reduced to its id, and the
  // origin device comes from the second argument given to tools().
  auto unknown = value(*tools("gone", "origin"), "whoami");
  EXPECT_EQ(member(unknown, "chat"), R"({"id":"gone"})");
  EXPECT_EQ(member(unknown, "originDeviceId"), R"("origin")");
  EXPECT_EQ(member(unknown, "note"),
            R"("Messages you send are attributed to this chat; it cannot message itself.")");

  auto inside = value(*tools("c1"), "whoami");
  const auto& chat = at(inside, "chat").as_object();
  // The snapshot row has five members but the tool's chat has 20, so a field added to or dropped
  // from its output shows up here.
  EXPECT_EQ(chat.size(), 20u);
  EXPECT_EQ(member(at(inside, "chat"), "title"), R"("Mine")");

  // An older engine's scope, which the enumeration no longer names, reaches
  // the agent as sent.
  reply("EngineInfo", R"({"deviceId":"here","workspaceScope":"sync"})");
  EXPECT_EQ(member(value(*tools(), "whoami"), "workspaceScope"), R"("sync")");
  // A refused EngineInfo costs only the scope, which becomes null; a refused LocalDevice, below,
  // fails the whole tool.
  engine.answer("EngineInfo", FakeEngine::Refuse{rpc::RpcError::message("busy")});
  EXPECT_EQ(member(value(*tools(), "whoami"), "workspaceScope"), "null");
  engine.answer("LocalDevice", FakeEngine::Refuse{rpc::RpcError::message("down")});
  EXPECT_EQ(call(*tools(), "whoami"), "error: LocalDevice: down");
}

// Names and ids differ, so a test can tell whether a device was given by name and then passed on
// by id.
constexpr std::string_view two_devices = R"([
  {"id":"d1","name":"one","platform":"linux","lastSeenAt":null,"createdAt":null},
  {"id":"d2","name":"two","platform":"linux","lastSeenAt":null,"createdAt":null}])";

TEST_F(ReadTools, ListProjectsByDevice) {
  snapshot("WatchDevices", two_devices);
  // s1 has no name and s3 a blank one, so both are named after the last part of their path, a
  // trailing slash ignored: "/a/app/" gives "app". The device of s3 is not in the list, which
  // leaves deviceName null but keeps the project.
  snapshot("WatchSpaces", R"([
    {"id":"s1","deviceId":"d1","path":"/a/app/","gitDetected":true,"createdAt":"2025-01-01T00:00:00Z"},
    {"id":"s2","deviceId":"d2","path":"/b","name":"Bee","gitDetected":false,"createdAt":"2025-01-01T00:00:00Z"},
    {"id":"s3","deviceId":"gone","path":"/c","name":"  ","gitDetected":false,"createdAt":"2025-01-01T00:00:00Z"}])");
  reply("LocalDevice", R"({"deviceId":"d2"})");
  auto t = tools();
  EXPECT_EQ(call(*t, "list_projects"),
            R"({"projects":[{"id":"s1","name":"app","path":"/a/app/","deviceId":"d1","deviceName":"one","git":true},)"
            R"({"id":"s2","name":"Bee","path":"/b","deviceId":"d2","deviceName":"two","git":false},)"
            R"({"id":"s3","name":"c","path":"/c","deviceId":"gone","deviceName":null,"git":false}]})");
  // A blank device means the local one, here d2, whereas leaving the argument out lists the
  // projects of all devices.
  EXPECT_EQ(call(*t, "list_projects", R"({"device":" "})"),
            R"({"projects":[{"id":"s2","name":"Bee","path":"/b","deviceId":"d2","deviceName":"two","git":false}]})");
  // Device names match without regard to case.
  EXPECT_EQ(call(*t, "list_projects", R"({"device":"ONE"})"),
            R"({"projects":[{"id":"s1","name":"app","path":"/a/app/","deviceId":"d1","deviceName":"one","git":true}]})");
  EXPECT_EQ(call(*t, "list_projects", R"({"device":"three"})"),
            R"(error: no device matches "three"; known: one (d1), two (d2))");
  // 25 characters is exactly the length of "error: invalid arguments:", so the detail after it is
  // not compared.
  EXPECT_EQ(call(*t, "list_projects", R"({"device":3})").substr(0, 25), "error: invalid arguments:");
}

TEST_F(ReadTools, HarnessRowsAndTheirSignIn) {
  // A missing installed or enabled counts as true, and available needs both: cursor is switched
  // off and pi is not installed. Codex supports steering but names no mode, so steersMidTurn is
  // false.
  reply("ListHarnesses", R"([
    {"id":"claude-code","name":"Claude Code","supportsSteering":true,"steeringMode":"step-boundary",
     "reasoningLevels":["low","high"],"installed":true,"canInstall":false},
    {"id":"codex","name":"Codex","supportsSteering":true},
    {"id":"cursor","name":"Cursor","enabled":false},
    {"id":"pi","name":"Pi","installed":false}])");
  // Only an active account counts as signed in, so codex's inactive one gives false, just as pi's
  // lack of any does. Connected needs both sign-in and availability: cursor is signed in but not
  // available, hence not connected.
  reply("ListAgentAccounts", R"({"accounts":[{"harness":"claude-code","active":true},
    {"harness":"cursor","active":true},{"harness":"codex","active":false}],"warnings":[]})");
  auto t = tools();
  EXPECT_EQ(call(*t, "list_harnesses"),
            R"({"harnesses":[)"
            R"({"id":"claude-code","name":"Claude Code","available":true,"connected":true,"signedIn":true,"installed":true,"steersMidTurn":true,"reasoningLevels":["low","high"]},)"
            R"({"id":"codex","name":"Codex","available":true,"connected":false,"signedIn":false,"installed":true,"steersMidTurn":false,"reasoningLevels":[]},)"
            R"({"id":"cursor","name":"Cursor","available":false,"connected":false,"signedIn":true,"installed":true,"steersMidTurn":false,"reasoningLevels":[]},)"
            R"({"id":"pi","name":"Pi","available":false,"connected":false,"signedIn":false,"installed":false,"steersMidTurn":false,"reasoningLevels":[]}]})");
  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 2u);
  // With no device given, the request names no target.
  EXPECT_EQ(json::write(calls[0].params), "{}");
  EXPECT_EQ(calls[1].method, "ListAgentAccounts");

  // When the accounts can't be read, the sign-in is unknown, not false: signedIn turns null, and
  // codex, being available, now counts as connected.
  engine.answer("ListAgentAccounts", FakeEngine::Refuse{rpc::RpcError::message("no accounts")});
  auto unknown_sign_in = at(value(*t, "list_harnesses"), "harnesses").as_array().at(1);
  EXPECT_EQ(member(unknown_sign_in, "signedIn"), "null");
  EXPECT_EQ(member(unknown_sign_in, "connected"), "true");
  reply("ListAgentAccounts", R"({"accounts":[]})");  // no warnings: unreadable, dropped
  EXPECT_EQ(member(at(value(*t, "list_harnesses"), "harnesses").as_array().at(0), "signedIn"),
            "null");
}

TEST_F(ReadTools, HarnessCatalogFailuresNameTheDevice) {
  snapshot("WatchDevices", two_devices);
  reply("LocalDevice", R"({"deviceId":"d1"})");
  // One row that can't be read fails the whole catalog; it is not skipped.
  reply("ListHarnesses", R"([{"id":"gemini","name":"Gemini"}])");
  auto t = tools();
  // Without a device argument the error says "local"; with one, it gives the id the name resolved
  // to, so "two" becomes d2.
  EXPECT_TRUE(call(*t, "list_harnesses").starts_with("error: ListHarnesses: unexpected catalog on device local: "));
  EXPECT_TRUE(call(*t, "list_harnesses", R"({"device":"two"})")
                  .starts_with("error: ListHarnesses: unexpected catalog on device d2: "));
  engine.answer("ListHarnesses", FakeEngine::Refuse{rpc::RpcError::message("offline")});
  // A blank device is resolved through LocalDevice to d1 and then sent as an explicit target,
  // unlike an omitted one, even though both mean this device.
  EXPECT_EQ(call(*t, "list_harnesses", R"({"device":""})"), "error: harness catalog on device d1: ListHarnesses: offline");
  auto calls = engine.calls();
  EXPECT_EQ(json::write(calls.back().params), R"({"targetDeviceId":"d1"})");
}

TEST_F(ReadTools, ListModels) {
  reply("ListModels", R"([{"id":"gpt-5","label":"GPT-5","reasoningLevels":["minimal","xhigh"],
    "options":[{"id":"o","label":"O","choices":[],"defaultChoice":"x"}]},{"id":"mini","label":"Mini","description":"small"}])");
  auto t = tools();
  // The harness is trimmed before it is used, so " codex\n" is sent as "codex". The options are
  // left out of the result, and a missing description or level list becomes null or an empty
  // array.
  EXPECT_EQ(call(*t, "list_models", R"({"harness":" codex\n"})"),
            R"({"harness":"codex","models":[{"id":"gpt-5","label":"GPT-5","description":null,"reasoningLevels":["minimal","xhigh"]},)"
            R"({"id":"mini","label":"Mini","description":"small","reasoningLevels":[]}]})");
  EXPECT_EQ(json::write(engine.calls().back().params), R"({"harness":"codex"})");
  // Taken before the rejected calls and compared after them: a bad harness name must be turned
  // down without asking the engine.
  const std::size_t calls_before = engine.calls().size();
  // Unlike device names, harness ids are case-sensitive.
  EXPECT_EQ(call(*t, "list_models", R"({"harness":"Codex"})"), R"(error: unknown harness: "Codex")");
  // The error quotes the name as a JSON string and as it was sent, so the quote mark is escaped
  // and the trailing tab is still there.
  EXPECT_EQ(call(*t, "list_models", R"({"harness":"co\"dex\t"})"), R"(error: unknown harness: "co\"dex\t")");
  // The expected detail comes from reading the same empty object into ListModelsArgs, so the test
  // does not depend on the reader's wording.
  EXPECT_EQ(call(*t, "list_models", "{}"), "error: invalid arguments: " +
                                               json::read<ListModelsArgs>(json::Value(json::Object{})).error().message());
  EXPECT_EQ(engine.calls().size(), calls_before);
  // A model without a label makes the catalog unreadable. That error starts with the method name,
  // while a refusal, below, starts with "model catalog on device".
  reply("ListModels", R"([{"id":"x"}])");
  EXPECT_TRUE(call(*t, "list_models", R"({"harness":"mock"})").starts_with("error: ListModels: unexpected catalog on device local: "));
  engine.answer("ListModels", FakeEngine::Refuse{rpc::RpcError::message("nope")});
  EXPECT_EQ(call(*t, "list_models", R"({"harness":"mock"})"), "error: model catalog on device local: ListModels: nope");
}

}  // namespace
}  // namespace tessarin::mcp
