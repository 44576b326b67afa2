// The engine's table of open terminals: opening one (shell, environment,
// size, an action script), input, resizing, closing, the per-chat activity
// list chosen from the programs' status reports, the sweep of long-exited
// terminals and the close of all at engine stop.
//
// Safe for concurrent use. Locks: the table's, then a terminal's (never the
// other way round); neither is held while a shell starts or across a wait.
// Opening forks and touches the file system: call it off the runtime's
// workers (the arms use the blocking pool). Each terminal's reader, writer,
// output and exit-wait tasks run on the executor; the output task holds only
// weak references, so a closed terminal's tasks end with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/repos/project_actions.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "engine/terminals/pty.hpp"
#include "harness/process/child.hpp"
#include "engine/terminals/terminal.hpp"

namespace tessarin::engine::terminals {

inline constexpr std::size_t max_terminals = 32;
inline constexpr std::size_t max_input = 65536;
inline constexpr auto exited_lifetime = std::chrono::seconds(1800);
inline constexpr auto sweep_period = std::chrono::seconds(60);
inline constexpr auto batch_delay = std::chrono::milliseconds(12);

using TerminalInfo = api::OpenedTerminal;

// One chat's entry of the activity list.
struct ChatActivity {
  std::string chat_id;
  registry::TerminalActivity activity;
  friend bool operator==(const ChatActivity&, const ChatActivity&) = default;
};
// Ordered by chat id, at most one entry per chat.
using ActivityList = std::vector<ChatActivity>;

struct OpenRequest {
  std::string cwd;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<std::string> action_script;
};

// What the session activity tracker reaches of the session table.
struct SessionActivitySink {
  // Each chat's activity (every chat with none is left out).
  std::function<void(const std::map<std::string, registry::TerminalActivity, std::less<>>&)> put;
  // (chat id, its current turn's start) for each session record.
  std::function<std::vector<std::pair<std::string, std::optional<UtcTime>>>()> session_times;
};

struct TerminalsOptions {
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  // The engine's own environment (the service's facts): the shell's, less
  // the engine's secrets.
  env::Environment env;
  // The user's login shell (from the account database when empty).
  std::optional<std::string> login_shell;
};

class Terminals : public std::enable_shared_from_this<Terminals> {
public:
  static std::shared_ptr<Terminals> create(TerminalsOptions options);
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  Result<TerminalInfo> open_terminal(OpenRequest request);
  // The action's command as the script, in `worktree`, with
  // TESSARIN_PROJECT_ROOT and (when `always_worktree` or the folders
  // differ) TESSARIN_WORKTREE_PATH.
  Result<api::StartedProjectAction> open_for_chat(const api::ProjectAction& action,
                                                  const std::filesystem::path& project_root,
                                                  const std::filesystem::path& worktree, std::uint16_t cols,
                                                  std::uint16_t rows, bool always_worktree);

  Result<std::shared_ptr<Terminal>> get(std::string_view id) const;
  // Queues the bytes for the terminal's input.
  Result<void> write(std::string_view id, std::string bytes);
  Result<void> resize(std::string_view id, std::uint16_t cols, std::uint16_t rows);
  Result<void> close(std::string_view id);
  Result<void> set_chat(std::string_view id, std::string chat_id);
  // Done and error reports not newer than a chat's time leave its entry.
  void set_session_times(const std::vector<std::pair<std::string, std::optional<UtcTime>>>& times);
  // The buffered events after `after_seq`, then the new ones; the channel
  // closes after the exit event or when the terminal is closed, and ends
  // with the error of fell_behind_text when its receiver fell more than the
  // buffer behind.
  Result<rt::Receiver<SubscriberItem>> subscribe(std::string_view id, std::uint64_t after_seq);

  rt::WatchReceiver<ActivityList> activity() const { return activity_.subscribe(); }
  // Rebuilds the activity list; publishes it when it changed.
  void publish_snapshot();
  // Removes the exited terminals idle for more than 1800 s.
  void sweep_exited();
  // Takes every terminal out and kills it (engine stop).
  void close_all();
  // close_all, then ends the sweep and every terminal's tasks.
  rt::Awaitable<void> shutdown();
  // Whether any terminal's shell is still running.
  bool has_running() const;
  std::size_t size() const;

private:
  explicit Terminals(TerminalsOptions options);
  // Takes the shell only once nothing can fail any more.
  Result<void> start_tasks(const std::shared_ptr<Terminal>& terminal, fs::UniqueFd master,
                           harness::process::Child& shell);
  std::vector<std::string> shell_environment(const OpenRequest& request,
                                             const std::optional<std::filesystem::path>& script) const;

  TerminalsOptions options_;
  rt::WatchSender<ActivityList> activity_{ActivityList{}};
  // Serialises the rebuild and the send, so a later list is never replaced
  // by an earlier one.
  std::mutex publish_mu_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Terminal>, std::less<>> table_;  // under mu_
  rt::TaskTracker tasks_;
};

// The shell program: SHELL when it is valid text and not blank (untrimmed),
// else "/bin/bash"; and its name, the path's last component.
std::string shell_program(const env::Environment& env);
std::string shell_name(std::string_view program);
// WriteTerminal's data: canonical padded Base64 decoded, any other text as
// its own bytes.
std::string decode_terminal_input(std::string_view data);

}  // namespace tessarin::engine::terminals
