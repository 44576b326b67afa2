// The engine's operations for the automation tests (projects and chats from
// tables the test fills; started chats, messages, interrupts, notices and
// archived chats recorded) and a valid automation to start from.
#pragma once

#include <map>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/automations/automation.hpp"
#include "base/runtime/notify.hpp"
#include "engine/automations/host_ops.hpp"

namespace tessarin::engine::automations::fixtures {

class TableOps final : public AutomationHostOps {
public:
  std::map<std::string, ProjectInfo, std::less<>> projects;
  std::map<std::string, ChatInfo, std::less<>> chats;
  // Set: create_run_chat and send fail with it.
  std::optional<std::string> start_failure;
  std::optional<std::string> baseline_turn;
  // Set: create_run_chat waits for it (a start held in the middle).
  std::shared_ptr<rt::Notify> create_gate;
  // Called first by create_run_chat and send, with the chat id: what the
  // run store holds at the moment the chat hears of the run.
  std::function<void(const std::string&)> on_hand_over;
  // Prompt ids the chats hold already (a take-over sends none of these).
  std::map<std::string, std::set<std::string>, std::less<>> held_prompts;
  // The agent messages after a prompt, by chat; a chat not listed has a
  // transcript that cannot be read.
  std::map<std::string, std::vector<ReplyMark>, std::less<>> replies;

  mutable std::mutex mutex;
  mutable std::vector<RunChatRequest> created;
  mutable std::vector<std::pair<std::string, std::string>> sent;  // chat, prompt
  mutable std::vector<std::string> interrupted;
  mutable std::vector<std::pair<std::string, std::string>> notices;  // title, body
  mutable std::vector<std::string> archived;
  mutable std::vector<std::string> removed_worktrees;
  mutable std::vector<std::pair<std::string, std::string>> withdrawn;  // chat, prompt id

  std::optional<ProjectInfo> project(std::string_view id) const override {
    auto it = projects.find(id);
    return it == projects.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<ChatInfo> chat(std::string_view id) const override {
    std::lock_guard lock(mutex);
    auto it = chats.find(id);
    return it == chats.end() ? std::nullopt : std::optional(it->second);
  }
  rt::Awaitable<Result<void>> create_run_chat(RunChatRequest request) const override {
    if (on_hand_over) on_hand_over(request.chat_id);
    if (create_gate) co_await create_gate->notified();
    if (start_failure) co_return fail(*start_failure);
    std::lock_guard lock(mutex);
    if (holds(request.chat_id, request.prompt_id)) co_return Result<void>{};
    created.push_back(std::move(request));
    co_return Result<void>{};
  }
  rt::Awaitable<Result<std::optional<std::string>>> send(std::string chat_id, std::string prompt, bool,
                                                         std::string prompt_id) const override {
    if (on_hand_over) on_hand_over(chat_id);
    if (start_failure) co_return fail(*start_failure);
    std::lock_guard lock(mutex);
    if (holds(chat_id, prompt_id)) co_return baseline_turn;
    sent.emplace_back(std::move(chat_id), std::move(prompt));
    co_return baseline_turn;
  }
  rt::Awaitable<std::optional<std::vector<ReplyMark>>> replies_after(std::string chat_id, std::string) const override {
    std::lock_guard lock(mutex);
    auto it = replies.find(chat_id);
    if (it == replies.end()) co_return std::nullopt;
    co_return it->second;
  }
  rt::Awaitable<void> withdraw_prompt(std::string chat_id, std::string prompt_id) const override {
    std::lock_guard lock(mutex);
    withdrawn.emplace_back(std::move(chat_id), std::move(prompt_id));
    co_return;
  }
  rt::Awaitable<void> interrupt(std::string chat_id) const override {
    std::lock_guard lock(mutex);
    interrupted.push_back(std::move(chat_id));
    co_return;
  }
  void notice(std::string title, std::string body) const override {
    std::lock_guard lock(mutex);
    notices.emplace_back(std::move(title), std::move(body));
  }
  void archive_chat(std::string chat_id) const override {
    std::lock_guard lock(mutex);
    archived.push_back(std::move(chat_id));
  }
  rt::Awaitable<Result<void>> remove_worktree(std::string, std::string worktree) const override {
    std::lock_guard lock(mutex);
    removed_worktrees.push_back(std::move(worktree));
    co_return Result<void>{};
  }
  std::unique_ptr<SessionFeed> watch_sessions() const override { return nullptr; }

private:
  bool holds(const std::string& chat_id, const std::string& prompt_id) const {
    auto it = held_prompts.find(chat_id);
    return it != held_prompts.end() && it->second.contains(prompt_id);
  }
};

// Daily at 09:00 UTC in project "p", with a prompt: passes the validation.
inline api::automations::Automation daily_automation() {
  api::automations::Automation a;
  a.name = "Nightly";
  a.project_id = "p";
  api::automations::ScheduleTrigger daily;
  daily.preset = api::automations::SchedulePreset::Daily;
  a.triggers = {daily};
  a.action.prompt = "Check the build";
  return a;
}

}  // namespace tessarin::engine::automations::fixtures
