// Automatic chat titles: the guard that lets one title be written per chat
// at a time, the title run (`generate_chat_title`) and `TitleService`, which
// titles a chat in the background when its first message starts a turn and
// then names the chat's worktree branch after the title.
//
// Thread-safe: the guard set and the settings are under their own locks;
// title runs are tasks on the engine's executor, any number at once (one
// per chat).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/credit/run_gate.hpp"
#include "engine/git/branch_moves.hpp"
#include "engine/sessions/links.hpp"
#include "harness/registry/harness_prefs.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::sessions {

// The chats whose title is being written.
class TitleGuards {
public:
  // Releases the chat's guard when dropped.
  class Held {
  public:
    Held(TitleGuards& owner, std::string chat_id) : owner_(&owner), chat_id_(std::move(chat_id)) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), chat_id_(std::move(other.chat_id_)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

  private:
    TitleGuards* owner_;
    std::string chat_id_;
  };

  // None when the chat's title is already being written.
  std::optional<Held> take(std::string_view chat_id);
  bool held(std::string_view chat_id) const;

private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> writing_;
};

// The title as the agent's answer gives it: its first line that has text,
// without markdown heading marks, surrounding quotes or a closing period, at
// most 80 characters. Empty when the answer holds no text.
std::string clean_title(std::string_view answer);

struct TitleServiceOptions {
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  // Prepares the title run as a turn's run (the run hook, commit credit).
  std::shared_ptr<credit::RunGate> run_gate;
  // Reads and writes the chat's row (its title and branch).
  std::shared_ptr<SessionRegistry> registry;
  harness::TitleSettings settings;
  // Called with the new settings after every change (they go to disk).
  std::function<void(const harness::TitleSettings&)> save_settings;
  rt::Executor executor;
  // The clock of the time limit.
  std::reference_wrapper<const rt::Clock> clock;
  // The environment the branch rename's git starts from.
  env::Environment env;
  // Title runs that take longer are given up.
  rt::Duration time_limit = std::chrono::minutes(2);
  // Where the branch rename is noted, so that one a kill cut is settled at
  // the next start (none: unnoted).
  std::shared_ptr<git::BranchMoves> branch_moves = nullptr;
};

class TitleService : public std::enable_shared_from_this<TitleService> {
public:
  static std::shared_ptr<TitleService> create(TitleServiceOptions options);

  TitleGuards& guards() noexcept { return guards_; }
  harness::TitleSettings settings() const;
  void set_settings(harness::TitleSettings settings);

  // Asks the titling agent (the settings' agent and model, else the chat's
  // own kind) for a title of `source_text`. None when the agent gave no
  // title; an error when it could not run.
  rt::Awaitable<Result<std::optional<std::string>>> generate_chat_title(std::string chat_id, harness::HarnessKind kind,
                                                                       std::string source_text, std::string cwd);

  // Titles the chat in the background when it has no title yet and nobody is
  // writing one; afterwards the chat's "tessarin/" worktree branch is renamed
  // after the title when that name is free. Never fails: what goes wrong is
  // logged.
  void consider_chat(std::string_view chat_id, harness::HarnessKind kind, std::string_view prompt_text,
                     std::string_view cwd);

  // The rows of the chats whose branch rename the start settled (a kill
  // cut it), stamped in the background with the branch the move ended on;
  // each note goes once its stamp is stored. Once, at the start.
  void stamp_settled_moves();

  // Waits for the background titles started so far.
  rt::Awaitable<void> idle();
  // Ends the background titles (engine shutdown); a branch rename begun
  // goes on to its row's stamp first.
  rt::Awaitable<void> stop();

private:
  explicit TitleService(TitleServiceOptions options);
  rt::Awaitable<void> title_in_background(TitleGuards::Held guard, std::string chat_id, harness::HarnessKind kind,
                                          std::string source_text, std::string cwd);
  // The chat's branch renamed after its title.
  rt::Awaitable<void> rename_branch(std::string chat_id, std::string cwd, std::string branch, std::string wanted);
  // The chat's row names `branch`, stored; then the move's note goes.
  rt::Awaitable<void> stamp_moved(std::string chat_id, std::string branch, std::optional<std::filesystem::path> note);

  TitleServiceOptions opts_;
  TitleGuards guards_;
  mutable std::mutex settings_mu_;
  rt::TaskTracker background_;
  // Branch renames and row stamps under way, which a stop waits for.
  rt::TaskTracker moves_;
};

// The prompt of a title run for `source_text`.
std::string title_prompt(std::string_view source_text);

}  // namespace tessarin::engine::sessions
