// The replies about the engine and its settings: what is left out, what is
// written as null, and that EngineInfo reads back as a paired device reads it.
#include <gtest/gtest.h>

#include <string>

#include "api/replies/engine_info.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api {
namespace {

using testing::reply_text;
using Case = testing::ReplyCase;

TEST(EngineReplies, EngineInfo) {
  // With no SDK version and no capabilities set, both keys are left out of the text, instead of
  // being written as null and an empty list.
  const EngineInfo starting{.device_id = "d1", .workspace_scope = WorkspaceScope::Local};
  const EngineInfo full{.device_id = "d1",
                        .workspace_scope = WorkspaceScope::Development,
                        .cursor_sdk_version = "0.3.1",
                        .capabilities = {"message-queue-v1", "remote-link-v1"}};
  const Case cases[] = {
      {reply_text(starting), R"({"deviceId":"d1","workspaceScope":"local"})"},
      {reply_text(full),
       R"({"deviceId":"d1","workspaceScope":"development","cursorSdkVersion":"0.3.1","capabilities":["message-queue-v1","remote-link-v1"]})"},
      {reply_text(EngineInfo{.device_id = "d", .workspace_scope = WorkspaceScope::Synced}),
       R"({"deviceId":"d","workspaceScope":"synced"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  // A paired device reads the four members back, the tags missing or not.
  for (const EngineInfo& info : {starting, full}) {
    // The text returned by `reply_text` is a temporary that lives until the end of this full
    // expression, so the view over it is valid for the whole read but must not be kept beyond it.
    auto back = json::read<EngineInfo>(std::string_view(reply_text(info)));
    ASSERT_TRUE(back) << back.error().message();
    // Whole records are compared, so for `starting` this also shows that the keys left out read
    // back as the same empty values they were written from.
    EXPECT_EQ(*back, info);
  }
  // A scope outside the enumeration fails the read instead of falling back to a default, and the
  // message lists the accepted names in order.
  auto bad_scope = json::read<EngineInfo>(std::string_view(R"({"deviceId":"d","workspaceScope":"cloud"})"));
  ASSERT_FALSE(bad_scope);
  EXPECT_EQ(bad_scope.error().message(), "unknown variant `cloud`, expected one of `local`, `synced`, `development`");
}

TEST(EngineReplies, SettingsAndSmallReplies) {
  // Three ways of writing an unset member meet in this one reply: the address list becomes [], the
  // fingerprint becomes null, and the error has no key at all.
  const RemoteAccessStatus off{.enabled = false, .bind = "lan", .port = 7420};
  // Starts from a copy of `off`, so the bind, the port and the untouched flags stay the same and
  // the differences in the expected text come from the assignments below. `listening` is not set
  // by them, so it stays false next to the error.
  RemoteAccessStatus failing = off;
  failing.enabled = true;
  failing.addresses = {"192.168.1.5", "fe80::1"};
  failing.fingerprint = "ab:cd";
  failing.error = "address in use";
  // How an empty optional is written depends on the reply and not on a common rule. A callback
  // result without a location drops the key, while a title result without a previous title writes
  // null, as do both members of the title settings. Changing one form to match another would
  // change what a reader of these replies receives.
  const Case cases[] = {
      {reply_text(off),
       R"({"enabled":false,"bind":"lan","port":7420,"listening":false,"addresses":[],"fingerprint":null,"tailnet":false,"advertised":false})"},
      {reply_text(failing),
       R"({"enabled":true,"bind":"lan","port":7420,"listening":false,"addresses":["192.168.1.5","fe80::1"],)"
       R"("fingerprint":"ab:cd","tailnet":false,"advertised":false,"error":"address in use"})"},
      {reply_text(LocalImportState{.available_chats = 3, .available_spaces = 0, .imported_before = true}),
       R"({"availableChats":3,"availableSpaces":0,"importedBefore":true})"},
      {reply_text(CommitCreditState{.enabled = true, .cloud = false}), R"({"enabled":true,"cloud":false})"},
      {reply_text(AgentLoginCallbackResult{.status = 200}), R"({"status":200})"},
      {reply_text(AgentLoginCallbackResult{.status = 302, .location = "https://done"}),
       R"({"status":302,"location":"https://done"})"},
      {reply_text(ChatTitleResult{.title = "New"}), R"({"title":"New","previous":null})"},
      {reply_text(ChatTitleResult{.title = "New", .previous = "Old"}), R"({"title":"New","previous":"Old"})"},
      {reply_text(TitleSettingsView{}), R"({"harness":null,"model":null})"},
      {reply_text(TitleSettingsView{.harness = proto::HarnessKind::ClaudeCode, .model = "haiku"}),
       R"({"harness":"claude-code","model":"haiku"})"},
      {reply_text(AttachmentChunk{.name = "a.png", .mime_type = "image/png", .data = "iVBO", .next_offset = 4, .done = true}),
       R"({"name":"a.png","mimeType":"image/png","data":"iVBO","nextOffset":4,"done":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace tessarin::api
