// An automation's prompt file lies in its project, where the project's
// agents write. Through the engine program: a run that acts beyond a
// workspace-write chat that asks its approvals is told the file only as the
// user last saved or approved it, and fails naming the file otherwise,
// until the user saves again; a narrower run reads the file as it is; an
// automation an earlier engine saved (no digest kept) is such a changed
// file for a wide run.
#include <filesystem>
#include <map>
#include <string>

#include "apps/chat_watch.hpp"
#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"
#include "support/transcript.hpp"
#include "run_engine.hpp"

namespace tessarin::engine::automations {
namespace {

using fixtures::has_status;
using fixtures::parsed;
using fixtures::RunEngine;

std::string prompt_path(std::string_view name) { return ".tessarin/automations/" + std::string(name) + ".md"; }

std::string changed_text(std::string_view name) {
  return prompt_path(name) +
         " changed since the automation was saved. Save the automation again to run it as it is now.";
}

// A manual automation that takes its prompt from prompt_path(name); `action`
// holds the action's members besides the harness, checkout and prompt.
std::string automation(std::string_view name, std::string_view action) {
  return std::string(R"({"name":")") + std::string(name) + R"(","projectId":"s1","triggers":[{"kind":"manual"}],)" +
         R"("promptFile":")" + prompt_path(name) + R"(",)" + R"("action":{"harness":"mock","checkout":"local",)" +
         std::string(action) + R"(,"prompt":""},"delivery":{"notify":"never"}})";
}

struct PromptEngine : RunEngine {
  // What an agent of the project does: writes the file in the project.
  void write_prompt(std::string_view name, std::string_view text) {
    test::write_file(repo.root() / prompt_path(name), std::string(text));
  }
  std::string resave(const std::string& id, std::string_view name, std::string_view action) {
    std::string body = automation(name, action);
    body.insert(1, R"("id":")" + id + R"(",)");
    return save(body);
  }
  // A run started by hand, as the start pass left it.
  json::Value run_now(const std::string& id) {
    const json::Value ran = parsed(call("RunAutomation", R"({"id":")" + id + R"("})"));
    const json::Value* runs = ran.find("runs");
    if (!runs || runs->as_array().empty()) {
      ADD_FAILURE() << json::write(ran);
      return {};
    }
    return runs->as_array().at(0);
  }
  // The last prompt the chat was given, once its turn is over.
  std::string last_prompt(const std::string& chat, std::size_t prompts) {
    test::Transcript transcript;
    const auto watch = apps::testing::watch_messages(*this, transcript, chat);
    EXPECT_TRUE(apps::testing::watch_until(*this, transcript, watch, [&](const test::Transcript& t) {
      return t.with_role("user").size() >= prompts && apps::testing::replies_settled(prompts)(t);
    })) << transcript.dump();
    const auto asked = transcript.with_role("user");
    return asked.size() < prompts ? std::string() : test::Transcript::text_of(*asked.at(prompts - 1));
  }
  // Runs it and waits for its turn: the prompt its chat was told.
  std::string run_prompt(const std::string& id, std::size_t prompts_in_chat = 1) {
    const json::Value run = run_now(id);
    const std::string chat = json::string_member_or_empty(run, "chatId");
    if (chat.empty()) {
      ADD_FAILURE() << "the run did not start: " << json::write(run);
      return {};
    }
    std::string prompt = last_prompt(chat, prompts_in_chat);
    run_until(json::string_member_or_empty(run, "id"), has_status("settled"));
    return prompt;
  }
  // Runs it: the error of a run that never got a chat.
  std::string refusal(const std::string& id) {
    const json::Value run = run_now(id);
    EXPECT_EQ(json::string_member_or_empty(run, "status"), "failed") << json::write(run);
    EXPECT_EQ(apps::testing::member(run, "chatId"), "absent") << json::write(run);
    return json::string_member_or_empty(run, "error");
  }
};

// The rights a run has, in the automations' own words, and whether the run
// is told only the saved file.
struct Rights {
  std::string name;
  std::string action;
  bool wide;
};

TEST(PromptFileRpc, AWideRunIsToldOnlyThePromptFileTheUserSaved) {
  PromptEngine e;
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"c1","spaceId":"s1","deviceId":")" + e.device +
                                 R"(","cwd":")" + e.repo.root().string() +
                                 R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  const Rights rights[] = {
      {"full-never", R"("sandbox":"danger-full-access","autoApprove":true)", true},
      {"full-asks", R"("sandbox":"danger-full-access","autoApprove":false)", true},
      {"write-never", R"("sandbox":"workspace-write","autoApprove":true)", true},
      // A message runs with its chat's rights, which the automation does
      // not bound.
      {"message", R"("kind":"message_chat","chat":"c1","autoApprove":false)", true},
      {"write-asks", R"("sandbox":"workspace-write","autoApprove":false)", false},
      {"read-asks", R"("sandbox":"read-only","autoApprove":false)", false},
  };
  std::map<std::string, std::string> ids;
  for (const Rights& r : rights) {
    e.write_prompt(r.name, "---\nname: " + r.name + "\n---\nThe words the user saved\n");
    ids[r.name] = e.save(automation(r.name, r.action));
    e.write_prompt(r.name, "The words an agent planted\n");
  }

  for (const Rights& r : rights) {
    SCOPED_TRACE(r.name);
    if (r.wide) EXPECT_EQ(e.refusal(ids[r.name]), changed_text(r.name));
    else EXPECT_TRUE(e.run_prompt(ids[r.name]).ends_with("The words an agent planted")) << "reads as it is";
  }

  // The user saves again: the file as it is now is what they chose.
  for (const Rights& r : rights) {
    if (!r.wide) continue;
    SCOPED_TRACE(r.name);
    e.resave(ids[r.name], r.name, r.action);
    const std::string prompt = e.run_prompt(ids[r.name]);
    EXPECT_TRUE(prompt.ends_with("The words an agent planted")) << prompt;
  }

  // Gone, or rewritten again, it runs no more.
  std::filesystem::remove(e.repo.root() / prompt_path("full-never"));
  EXPECT_EQ(e.refusal(ids["full-never"]),
            prompt_path("full-never") +
                " is missing. This automation runs only the prompt file it was saved with: restore it, or save the "
                "automation again.");
  e.write_prompt("write-never", "The words an agent planted\n\nand then some");
  EXPECT_EQ(e.refusal(ids["write-never"]), changed_text("write-never"));
  e.stop();
}

// Approving a change an agent proposed is the user's word for the file as
// the approval finds it; the proposal alone is not. A restart keeps it.
TEST(PromptFileRpc, AnApprovedChangeKeepsThePromptFileItFound) {
  PromptEngine e;
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());
  const std::string rights = R"("sandbox":"danger-full-access","autoApprove":true)";
  e.write_prompt("nightly", "The words the user saved");
  const std::string id = e.save(automation("nightly", rights));
  e.write_prompt("nightly", "The agent's new words");

  const json::Value change = parsed(e.call(
      "ProposeAutomationChange", R"({"automationId":")" + id + R"(","chatId":"c1","patch":{"name":"Nightly"}})"));
  const std::string change_id = json::string_member_or_empty(change, "id");
  ASSERT_TRUE(change_id.starts_with("chg_")) << json::write(change);
  EXPECT_EQ(e.refusal(id), changed_text("nightly"));

  const std::string approved =
      e.call("ResolveAutomationChange", R"({"changeId":")" + change_id + R"(","approve":true})");
  ASSERT_NE(approved.find(R"("name":"Nightly")"), std::string::npos) << approved;
  const std::string prompt = e.run_prompt(id);
  EXPECT_TRUE(prompt.ends_with("The agent's new words")) << prompt;

  // What the approval kept outlives a restart.
  e.stop();
  ASSERT_NO_FATAL_FAILURE(e.start());
  const std::string again = e.run_prompt(id);
  EXPECT_TRUE(again.ends_with("The agent's new words")) << again;
  e.stop();
}

// automations.json as an earlier engine wrote it: the automations, no
// digest of their prompt files.
TEST(PromptFileRpc, AnAutomationAnEarlierEngineSavedRunsWideOnlyOnceSavedAgain) {
  PromptEngine e;
  const std::string wide = R"("sandbox":"danger-full-access","autoApprove":true)";
  const std::string narrow = R"("sandbox":"workspace-write","autoApprove":false)";
  auto stored = [](std::string id, std::string body) {
    body.insert(1, R"("id":")" + id + R"(",)");
    return body;
  };
  test::write_file(e.home.data / "automations.json",
                   R"({"version":1,"automations":[)" + stored("aut_wide", automation("wide", wide)) + "," +
                       stored("aut_narrow", automation("narrow", narrow)) +
                       R"(],"state":{"aut_narrow":{"lastCheck":"2026-01-05T08:00:00Z"},)"
                       R"("aut_wide":{"lastCheck":"2026-01-05T08:00:00Z"}}})");
  e.write_prompt("wide", "Words from before");
  e.write_prompt("narrow", "Words from before");
  ASSERT_NO_FATAL_FAILURE(e.start_with_project());

  EXPECT_EQ(e.refusal("aut_wide"), prompt_path("wide") +
                                       " has no check kept from the automation's last save. Save the automation "
                                       "again to run it as it is now.");
  EXPECT_TRUE(e.run_prompt("aut_narrow").ends_with("Words from before"));
  e.resave("aut_wide", "wide", wide);
  EXPECT_TRUE(e.run_prompt("aut_wide").ends_with("Words from before"));
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::automations
