// The automations methods through the real engine program over a WebSocket
// client: save (full access confirmed), list and watch with the next run,
// enable, configure, prompt files, delete, a restart that keeps everything,
// and an unreadable automations.json set aside.
#include <filesystem>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::automations {
namespace {

using apps::testing::RunningEngine;

std::string member_text(const std::string& json_text, std::string_view key) {
  auto v = json::parse(json_text);
  if (!v) return "";
  const auto* m = v->find(key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

std::string automation_json(std::string_view id, std::string_view sandbox) {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","name":"  Nightly  ","projectId":"s1","triggers":[{"kind":"schedule","preset":"daily","time":"07:30","tz":"Europe/Berlin"}],)"
         R"("action":{"harness":"opencode","prompt":"Check the build","sandbox":")" +
         std::string(sandbox) + R"("},"tools":[{"kind":"mcp","name":"gh","command":"gh-mcp","env":{"GH_TOKEN":"tok-123"}}]})";
}

TEST(AutomationsRpc, SaveListWatchEnableConfigureDeleteAndRestart) {
  RunningEngine e;
  const std::filesystem::path project = e.home.dir.path() / "project";
  test::write_file(project / ".tessarin/automations/review.md", "---\nname: Review\n---\nReview the diff\n");
  e.start();
  ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":")" +
                                 project.string() + R"("})"),
            R"({"ok":true})");

  e.client->send(e.next_id, "WatchAutomations", "null");
  const std::uint64_t watch = e.next_id++;
  EXPECT_EQ(json::write(e.client->next_item(watch)),
            R"({"automations":[],"pending":[],"inbox":[],"chats":{},"maxConcurrentRuns":2,"signIn":["linear"]})");

  EXPECT_EQ(e.call("SaveAutomation", R"({"automation":)" + automation_json("", "workspace-write") + "}"),
            R"(err: "opencode doesn't enforce a sandbox, so it can only run unattended with full access. Choose full access (and confirm it), or use Claude Code or Codex.")");
  EXPECT_EQ(e.call("SaveAutomation", R"({"automation":)" + automation_json("", "danger-full-access") + "}"),
            R"(err: "Full access needs a second confirmation: the agent can change anything on this computer.")");
  EXPECT_EQ(e.call("SaveAutomation", R"({"confirmFullAccess":true})"), R"(err: "bad params: missing field `automation`")");
  const std::string saved =
      e.call("SaveAutomation", R"({"confirmFullAccess":true,"automation":)" + automation_json("", "danger-full-access") + "}");
  const std::string id = member_text(saved, "id");
  ASSERT_TRUE(id.starts_with("aut_")) << saved;
  EXPECT_NE(saved.find(R"("name":"Nightly")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("env":{"GH_TOKEN":""},"ready":true)"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("tok-123"), std::string::npos);
  EXPECT_EQ(apps::testing::slurp(e.home.data / "automations.json").find("tok-123"), std::string::npos);

  auto has = [](std::string text) {
    return [text](const json::Value& item) { return json::write(item).find(text) != std::string::npos; };
  };
  EXPECT_FALSE(e.client->item_where(watch, has(R"("nextRunAt":")")).is_null());
  const std::string listed = e.call("ListAutomations", "{}");
  EXPECT_NE(listed.find(id), std::string::npos);
  EXPECT_NE(listed.find(R"("nextRunAt":")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("projectName":"project")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("tok-123"), std::string::npos);

  const std::string disabled = e.call("SetAutomationEnabled", R"({"id":")" + id + R"(","enabled":false})");
  EXPECT_NE(disabled.find(R"("enabled":false)"), std::string::npos) << disabled;
  EXPECT_EQ(e.call("ListAutomations", "{}").find("nextRunAt"), std::string::npos);
  EXPECT_EQ(e.call("SetAutomationEnabled", R"({"id":"aut_none","enabled":true})"), R"(err: "Automation not found")");
  ASSERT_NE(e.call("SetAutomationEnabled", R"({"id":")" + id + R"(","enabled":true})").find(R"("enabled":true)"),
            std::string::npos);

  EXPECT_EQ(e.call("ConfigureAutomations", R"({"maxConcurrentRuns":11})"),
            R"(err: "Run between 1 and 10 automations at once")");
  EXPECT_NE(e.call("ConfigureAutomations", R"([3])").find(R"("maxConcurrentRuns":3)"), std::string::npos);
  EXPECT_FALSE(e.client->item_where(watch, has(R"("maxConcurrentRuns":3)")).is_null());

  EXPECT_EQ(e.call("ListAutomationPromptFiles", R"({"projectId":"s1"})"),
            R"({"files":[{"path":".tessarin/automations/review.md","name":"Review","prompt":"Review the diff"}]})");
  EXPECT_EQ(e.call("ListAutomationPromptFiles", R"({"projectId":"nope"})"), R"(err: "Project not found on this device")");
  EXPECT_EQ(e.call("ListAutomationRuns", "null"), R"({"runs":[]})");
  EXPECT_EQ(e.call("RunAutomation", R"({"id":"aut_none"})"), R"(err: "Automation not found")");

  // A restart keeps the automation, its secret and the setting.
  e.stop();
  e.start();
  const std::string after = e.call("ListAutomations", "{}");
  EXPECT_NE(after.find(id), std::string::npos) << after;
  EXPECT_NE(after.find(R"("ready":true)"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("maxConcurrentRuns":3)"), std::string::npos) << after;

  EXPECT_EQ(e.call("DeleteAutomation", R"({"id":")" + id + R"("})"), "{}");
  EXPECT_EQ(e.call("DeleteAutomation", R"({"id":")" + id + R"("})"), R"(err: "Automation not found")");
  EXPECT_EQ(e.call("ListAutomations", "{}").find(id), std::string::npos);
  e.stop();
}

TEST(AutomationsRpc, AnUnreadableStoreIsSetAside) {
  RunningEngine e;
  test::write_file(e.home.data / "automations.json", R"({"version":1,"automations":[{"name":)");
  e.start();
  EXPECT_NE(e.call("ListAutomations", "{}").find(R"("automations":[])"), std::string::npos);
  bool set_aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(e.home.data))
    set_aside = set_aside || entry.path().filename().string().starts_with("automations.json.unreadable-");
  EXPECT_TRUE(set_aside);
  EXPECT_FALSE(std::filesystem::exists(e.home.data / "automations.json"));
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::automations
