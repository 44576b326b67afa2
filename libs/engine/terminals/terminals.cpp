/*
 * Opens login shells on pseudo-terminals and keeps them in one table, where input, resizing,
 * subscription and closing find them by id. Opening starts the shell, enters the terminal in the
 * table and spawns four tasks, which read output, drain input, await the exit and turn output into
 * events. The output task reports back through `publish_snapshot`, which boils the programs'
 * status reports down to one entry per chat. Locks are taken in the order `publish_mu_`, `mu_`, a
 * terminal's `mu`, so whatever publishes must have released the latter two first. Killing likewise
 * comes after the table's lock is released.
 */
#include "engine/terminals/terminals.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/bytes/base64.hpp"
#include "base/fs/engine_temp.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/process/command.hpp"
#include "engine/terminals/terminal_output.hpp"

namespace tessarin::engine::terminals {

namespace {

// The user's shell from the account database; "/bin/sh" without a usable one.
std::string account_shell() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A zero result with `found` still null means the account has no entry, so both are checked. An
  // entry too large for the buffer is an error and also ends in "/bin/sh".
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_shell)
    return "/bin/sh";
  // `pw_shell` points into `buffer`, which dies with this call, so the text is copied out.
  std::string shell = found->pw_shell;
  if (shell.empty() || !text::is_valid_utf8(shell) || ::access(shell.c_str(), X_OK) != 0) return "/bin/sh";
  return shell;
}

// Replaces the value in place or appends a new pair, so setting a name twice leaves one entry
// holding the later value.
void set_var(std::vector<std::pair<std::string, std::string>>& vars, std::string name, std::string value) {
  auto it = std::ranges::find(vars, name, &std::pair<std::string, std::string>::first);
  if (it != vars.end()) it->second = std::move(value);
  else vars.emplace_back(std::move(name), std::move(value));
}

// The shell reads the script by its path once its start-up files ran: it is
// written in the engine's own temporary folder, which no agent can write,
// never in the system's.
Result<std::unique_ptr<ActionScript>> write_action_script(const env::Environment& env, std::string_view suffix,
                                                          std::string_view text) {
  auto path = fs::write_engine_temp_file("action", suffix, text, env);
  // The caller reads a script that could not be written as the file error it is.
  if (!path) return std::unexpected(Error::io(path.error()));
  return std::make_unique<ActionScript>(std::move(*path));
}

// Compares path components as text, without asking the file system. "/a//b" equals "/a/b", but
// "/a/b/" and "/a/b" differ, and so do a symbolic link and its target.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  return std::ranges::equal(a, b);
}

UtcTime later_time(const StoredReport& r) { return r.updated_at; }

}  // namespace

std::string shell_program(const env::Environment& env) {
  auto shell = env.text("SHELL");
  if (shell && !text::trim(*shell).empty()) return *shell;
  return "/bin/bash";
}

std::string shell_name(std::string_view program) {
  // "/usr/bin/fish" gives "fish". A path ending in a slash has an empty last component, and the
  // whole text then serves as the name.
  auto name = std::filesystem::path(program).filename();
  if (name.empty()) return text::decode_lossy(program);
  return text::decode_lossy(name.native());
}

// The form is detected, not declared: "ls" followed by a carriage return is no Base64 and passes
// through unchanged, while the four letters "abcd" are canonical Base64 and come out as three
// bytes.
std::string decode_terminal_input(std::string_view data) {
  if (auto bytes = bytes::base64_decode_canonical(data)) return std::move(*bytes);
  return std::string(data);
}

Terminals::Terminals(TerminalsOptions options) : options_(std::move(options)) {
  // Resolved once here, so `shell_environment` can dereference the option without a check.
  if (!options_.login_shell) options_.login_shell = account_shell();
}

std::shared_ptr<Terminals> Terminals::create(TerminalsOptions options) {
  auto terminals = std::shared_ptr<Terminals>(new Terminals(std::move(options)));
  const auto& o = terminals->options_;
  // The sweep needs `weak_from_this`, which works only once a shared pointer owns the object, so
  // it starts here and not in the constructor. Without an executor no sweep runs, and
  // `start_tasks` refuses to open terminals.
  if (o.executor) (void)terminals->tasks_.spawn(o.executor, sweep_exited_loop(terminals->weak_from_this(), o.clock));
  return terminals;
}

Terminals::~Terminals() {
  std::map<std::string, std::shared_ptr<Terminal>, std::less<>> taken;
  {
    // The terminals are swapped out under the lock and killed after it, as in `close_all`, but
    // nothing is published any more.
    std::lock_guard lock(mu_);
    taken.swap(table_);
  }
  for (auto& [id, terminal] : taken) terminal->kill();
  tasks_.abort_all();
}

// Builds the "NAME=value" list in layers, each overriding the one before: the engine's environment
// without its secrets, the fixed terminal variables, the request's extras, then the script path.
// An extra TERM=dumb therefore replaces "xterm-256color", while no extra can replace
// TESSARIN_ACTION_SCRIPT when there is a script.
std::vector<std::string> Terminals::shell_environment(const OpenRequest& request,
                                                      const std::optional<std::filesystem::path>& script) const {
  std::vector<std::pair<std::string, std::string>> vars;
  for (auto& [name, value] : options_.env.entries())
    if (!harness::process::is_engine_secret(name)) vars.emplace_back(std::move(name), std::move(value));
  set_var(vars, "SHELL", *options_.login_shell);
  set_var(vars, "TERM", "xterm-256color");
  set_var(vars, "COLORTERM", "truecolor");
  set_var(vars, "TERM_PROGRAM", "Tessarin");
  for (const auto& [name, value] : request.extra_env) set_var(vars, name, value);
  if (script) set_var(vars, "TESSARIN_ACTION_SCRIPT", script->string());
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Checks the request, writes the script, starts the shell, then builds the terminal around it.
// Until `spawn_in_pty` succeeds a failure can simply return; after that it must go through
// `abandon`.
Result<TerminalInfo> Terminals::open_terminal(OpenRequest request) {
  {
    std::lock_guard lock(mu_);
    // Exited terminals count towards the limit until they are closed or swept.
    if (table_.size() >= max_terminals) return fail("Too many open terminals (maximum 32)");
  }
  std::error_code ec;
  // With an error code passed, a missing or unreachable folder yields false instead of throwing.
  if (!std::filesystem::is_directory(request.cwd, ec)) return fail("Session working directory is unavailable");
  const auto program = shell_program(options_.env);
  const auto name = shell_name(program);

  std::unique_ptr<ActionScript> script;
  std::string command_line;
  if (request.action_script) {
    // Fish gets its own suffix and `source`; other shells get the POSIX dot command. The line is
    // typed into the interactive shell, with the carriage return as the Enter key, so the shell
    // can go on after the script. Its path travels in the environment and needs no escaping in the
    // typed line.
    const bool fish = name == "fish";
    auto written = write_action_script(options_.env, fish ? ".fish" : ".sh", *request.action_script);
    if (!written) return std::unexpected(std::move(written.error()));
    script = std::move(*written);
    command_line = fish ? "source \"$TESSARIN_ACTION_SCRIPT\"\r" : ". \"$TESSARIN_ACTION_SCRIPT\"\r";
  }

  PtyCommand command{.program = program,
                     .args = {"-l"},
                     .env = shell_environment(request, script ? std::optional(script->path()) : std::nullopt),
                     .cwd = request.cwd,
                     .size = clamp_size(request.cols, request.rows)};
  auto process = spawn_in_pty(command, name);
  if (!process) return std::unexpected(std::move(process.error()));

  // Duplicated before the process descriptor moves into `shell`, so the terminal can still signal
  // the process once the wait task owns the child. A pidfd keeps naming the same process, whereas
  // a bare pid can be reused. It is empty when there was no pidfd.
  fs::UniqueFd killer(process->pidfd ? ::fcntl(process->pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  harness::process::Child shell(process->pid, std::move(process->pidfd), false);
  // From here on a failure leaves no shell behind: it may ignore the hangup
  // of a close, so it is killed, and reaped before the error goes out.
  auto abandon = [&shell](Error error) -> Result<TerminalInfo> {
    if (shell.pid()) {
      (void)shell.kill();
      (void)shell.wait_blocking();
    }
    return std::unexpected(std::move(error));
  };
  fs::UniqueFd master = std::move(process->master);
  // Resizing, direct writes, the reader and the writer each own a descriptor of the same
  // pseudo-terminal, so each can close its own independently. Close-on-exec keeps them out of
  // shells opened later.
  fs::UniqueFd resize_fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!resize_fd) return abandon(Error("pty reader: " + Error::last_os().message()));
  // One open file: non-blocking for every descriptor of it (reader, writer,
  // the queue's direct writes).
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return abandon(Error("pty writer: " + Error::last_os().message()));
  fs::UniqueFd direct(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!direct) return abandon(Error("pty writer: " + Error::last_os().message()));
  auto input = std::make_shared<InputQueue>(std::move(direct));
  // Queued before the tasks start (the writer task takes what the terminal
  // does not accept at once), so nothing can fail once they run.
  if (!command_line.empty())
    if (auto wrote = input->push(std::move(command_line)); !wrote) return abandon(std::move(wrote.error()));
  auto terminal = std::make_shared<Terminal>(harness::new_uuid_string(), options_.clock.get().now(),
                                             std::move(resize_fd), std::move(killer), input, std::move(script));
  {
    std::lock_guard lock(mu_);
    // Entered before its tasks start, so a snapshot they trigger finds the terminal; a failed
    // start is undone by `close` below.
    table_.emplace(terminal->id(), terminal);
  }
  if (auto started = start_tasks(terminal, std::move(master), shell); !started) {
    (void)close(terminal->id());
    // `shell` still holds the child here, because `start_tasks` moves it out only after its last
    // failing step.
    return abandon(std::move(started.error()));
  }
  return TerminalInfo{terminal->id(), request.cwd, name};
}

Result<void> Terminals::start_tasks(const std::shared_ptr<Terminal>& terminal, fs::UniqueFd master,
                                    harness::process::Child& shell) {
  if (!options_.executor) return fail("pty reader thread: no runtime");
  const auto& ex = options_.executor;
  // The last step that can fail. From here on the descriptors and the shell are handed to the
  // tasks.
  fs::UniqueFd reader_fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader_fd) return fail("pty reader: " + Error::last_os().message());
  fs::UniqueFd writer_fd = std::move(master);

  // Unbounded, so the reader never waits for the output task. When the reader ends, its sender
  // goes with it, and the closed channel tells the output task that output is over.
  auto chunks = rt::unbounded_channel<OutputChunk>();
  auto exit = rt::unbounded_channel<int>();
  auto reader = tasks_.spawn(ex, read_output(ex, std::move(reader_fd), std::move(chunks.sender), options_.clock.get()));
  terminal->own_task(reader.abort_handle());
  auto writer = tasks_.spawn(ex, drain_input(ex, std::move(writer_fd), terminal->writer));
  terminal->own_task(writer.abort_handle());
  auto waiter = tasks_.spawn(ex, wait_exit(std::move(shell), std::move(exit.sender)));
  terminal->own_task(waiter.abort_handle());
  // The terminal and the table are passed as weak pointers. A strong one would keep a closed
  // terminal alive for as long as its own output task ran.
  auto output = tasks_.spawn(ex, wait_terminal(terminal, weak_from_this(), std::move(chunks.receiver),
                                               std::move(exit.receiver), options_.clock.get()));
  terminal->own_task(output.abort_handle());
  return {};
}

Result<api::StartedProjectAction> Terminals::open_for_chat(const api::ProjectAction& action,
                                                           const std::filesystem::path& project_root,
                                                           const std::filesystem::path& worktree, std::uint16_t cols,
                                                           std::uint16_t rows, bool always_worktree) {
  OpenRequest request{.cwd = worktree.string(), .cols = cols, .rows = rows};
  request.extra_env.emplace_back("TESSARIN_PROJECT_ROOT", text::decode_lossy(project_root.native()));
  if (always_worktree || !same_folder(worktree, project_root))
    request.extra_env.emplace_back("TESSARIN_WORKTREE_PATH", text::decode_lossy(worktree.native()));
  // An action without a command opens a plain shell.
  if (!action.command.empty()) request.action_script = action.command;
  auto info = open_terminal(std::move(request));
  if (!info) return std::unexpected(std::move(info.error()));
  return api::StartedProjectAction{action.id, action.name, std::move(*info)};
}

// The result shares ownership, so the terminal stays valid after the lock is released, even if
// another caller closes it meanwhile. Callers lock its `mu` only afterwards.
Result<std::shared_ptr<Terminal>> Terminals::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return fail("Terminal not found");
  return it->second;
}

Result<void> Terminals::write(std::string_view id, std::string bytes) {
  // Exactly 65536 bytes still pass. The size is checked before the lookup, so oversized input for
  // an unknown id reports the size.
  if (bytes.size() > max_input) return fail("Terminal input is too large");
  auto terminal = get(id);
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  auto& t = **terminal;
  std::lock_guard lock(t.mu);
  if (t.exited) return fail("Terminal has exited");
  t.last_activity = options_.clock.get().now();
  // `wait_terminal` takes the writer away when the shell's exit arrives, which can be before the
  // exit event while output is still being read. Input in that gap gets the same error.
  if (!t.writer) return fail("Terminal has exited");
  return t.writer->push(std::move(bytes));
}

Result<void> Terminals::resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  auto terminal = get(id);
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  auto& t = **terminal;
  std::lock_guard lock(t.mu);
  // Set before the exit check, so resizing an exited terminal also postpones its sweep. The resize
  // itself then succeeds without effect, unlike a write.
  t.last_activity = options_.clock.get().now();
  if (t.exited || !t.master) return {};
  return resize_pty(t.master.get(), clamp_size(cols, rows));
}

Result<void> Terminals::close(std::string_view id) {
  std::shared_ptr<Terminal> taken;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return fail("Terminal not found");
    // Of several concurrent closes of one id, one takes the terminal and the others find nothing.
    taken = std::move(it->second);
    table_.erase(it);
  }
  // Must follow the release of `mu_`, which `publish_snapshot` locks itself.
  publish_snapshot();
  taken->kill();
  return {};
}

Result<void> Terminals::set_chat(std::string_view id, std::string chat_id) {
  auto terminal = get(id);
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  {
    std::lock_guard lock((*terminal)->mu);
    (*terminal)->chat_id = std::move(chat_id);
  }
  publish_snapshot();
  return {};
}

// Terminals without a chat, or whose chat is not in `times`, have their time cleared, so their
// finished reports count again.
void Terminals::set_session_times(const std::vector<std::pair<std::string, std::optional<UtcTime>>>& times) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, terminal] : table_) {
      std::lock_guard terminal_lock(terminal->mu);
      std::optional<UtcTime> time;
      if (terminal->chat_id) {
        auto it = std::ranges::find(times, *terminal->chat_id, &std::pair<std::string, std::optional<UtcTime>>::first);
        if (it != times.end()) time = it->second;
      }
      if (terminal->session_time != time) {
        terminal->session_time = time;
        changed = true;
      }
    }
  }
  if (changed) publish_snapshot();
}

Result<rt::Receiver<SubscriberItem>> Terminals::subscribe(std::string_view id, std::uint64_t after_seq) {
  auto terminal = get(id);
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  // Output events are pushed under this same lock, so none can slip between the replay of buffered
  // events and the start of live delivery.
  std::lock_guard lock((*terminal)->mu);
  return (*terminal)->subscribe_locked(after_seq, options_.clock.get().now());
}

// Picks in two stages: the best report of each terminal, then the best terminal of each chat. In
// both a lower `state_rank` wins, then the later update.
void Terminals::publish_snapshot() {
  std::lock_guard publishing(publish_mu_);
  std::map<std::string, registry::TerminalActivity> chosen;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, terminal] : table_) {
      std::lock_guard terminal_lock(terminal->mu);
      if (!terminal->chat_id) continue;
      const auto& reports = terminal->scanner.reports();
      const StoredReport* best = nullptr;
      for (const auto& [report_id, stored] : reports) {
        const auto state = stored.report.state;
        const bool finished = state == ProgramState::Done || state == ProgramState::Error;
        // A finished report stamped 10:00 is dropped when the chat's time is 10:00 or later and
        // kept when it is 9:59. Reports in other states are not affected by the time.
        if (finished && terminal->session_time && stored.updated_at <= *terminal->session_time) continue;
        // Reports come in id order, so the first of equal rank and time wins.
        if (!best || state_rank(state) < state_rank(best->report.state) ||
            (state_rank(state) == state_rank(best->report.state) && later_time(stored) > later_time(*best)))
          best = &stored;
      }
      if (!best) continue;
      registry::TerminalActivity entry{terminal->id(), best->report, best->updated_at};
      // A report without an app borrows that of its nearest ancestor that has one: "a/b/c" tries
      // "a/b", then "a", then the empty id, and stops there.
      if (!entry.report.app && !entry.report.id.empty()) {
        std::string_view prefix = entry.report.id;
        for (;;) {
          auto slash = prefix.rfind('/');
          prefix = slash == std::string_view::npos ? std::string_view{} : prefix.substr(0, slash);
          auto ancestor = reports.find(prefix);
          if (ancestor != reports.end() && ancestor->second.report.app) {
            entry.report.app = ancestor->second.report.app;
            break;
          }
          if (prefix.empty()) break;
        }
      }
      auto [slot, inserted] = chosen.try_emplace(*terminal->chat_id, entry);
      if (inserted) continue;
      const auto& held = slot->second;
      const int rank = state_rank(entry.report.state);
      const int held_rank = state_rank(held.report.state);
      // On equal rank and time the greater terminal id wins, so the choice stays the same from one
      // rebuild to the next.
      if (rank < held_rank || (rank == held_rank && entry.updated_at > held.updated_at) ||
          (rank == held_rank && entry.updated_at == held.updated_at && entry.terminal_id > held.terminal_id))
        slot->second = std::move(entry);
    }
  }
  ActivityList list;
  // The map iterates by chat id, which gives the list its order.
  for (auto& [chat, activity] : chosen) list.push_back({chat, std::move(activity)});
  // Compared and sent under `publish_mu_`, so watchers are not woken for an unchanged list and
  // callers may publish freely.
  if (list != activity_.get()) activity_.send(std::move(list));
}

void Terminals::sweep_exited() {
  const auto now = options_.clock.get().now();
  std::vector<std::shared_ptr<Terminal>> removed;  // released outside the lock
  {
    std::lock_guard lock(mu_);
    for (auto it = table_.begin(); it != table_.end();) {
      bool stale;
      {
        std::lock_guard terminal_lock(it->second->mu);
        // A running shell is never stale, however long it has been idle. At exactly 1800 s an
        // exited one still stays.
        stale = it->second->exited && now - it->second->last_activity > exited_lifetime;
      }
      if (stale) {
        removed.push_back(std::move(it->second));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }
  publish_snapshot();
}

void Terminals::close_all() {
  std::map<std::string, std::shared_ptr<Terminal>, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(table_);
  }
  // The table is already empty, so unless a terminal was opened in between, this publishes an
  // empty list.
  publish_snapshot();
  for (auto& [id, terminal] : taken) terminal->kill();
}

// Kills the shells first, then aborts the tasks and waits until they have ended. The coroutine
// refers to this object, so the caller must keep it alive until the wait is over.
rt::Awaitable<void> Terminals::shutdown() {
  close_all();
  tasks_.abort_all();
  co_await tasks_.wait();
}

bool Terminals::has_running() const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(table_, [](const auto& entry) {
    std::lock_guard terminal_lock(entry.second->mu);
    return !entry.second->exited;
  });
}

std::size_t Terminals::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace tessarin::engine::terminals
