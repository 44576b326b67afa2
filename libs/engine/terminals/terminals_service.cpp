/*
 * Two service declarations for the engine's graph: one owns the terminals, the other runs a
 * background loop that carries terminal activity into the session records. In both, open builds an
 * object and puts it in the scope, and the later callbacks ask the scope for it again, so no state
 * is kept here. The activity service needs the terminals and the session table, while the
 * terminals service needs nothing to open. Each stop awaits the end of its own object's work, and
 * does nothing if the scope has no such object.
 */
#include "engine/terminals/terminals_service.hpp"

#include "engine/repos/project_setup.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/terminals/action_terminals.hpp"
#include "engine/terminals/session_activity.hpp"
#include "engine/terminals/terminal_methods.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::terminals {

namespace {

// The session table as the activity tracker reaches it: each chat's
// activity into its record; a record's current turn start as the time its
// terminals' finished reports must be newer than.
SessionActivitySink session_sink(const std::shared_ptr<sessions::Sessions>& table) {
  // Weak, so that the callbacks held by the loop do not keep the session table alive. Once the
  // table is gone, put does nothing and session_times returns an empty list.
  std::weak_ptr<sessions::Sessions> weak = table;
  return {.put =
              [weak](const std::map<std::string, registry::TerminalActivity, std::less<>>& by_chat) {
                if (auto sessions = weak.lock()) sessions->set_terminal_activity(by_chat);
              },
          .session_times = [weak] {
            std::vector<std::pair<std::string, std::optional<UtcTime>>> times;
            auto sessions = weak.lock();
            if (!sessions) return times;
            auto records = sessions->watch_statuses().get();
            if (!records) return times;
            for (const auto& r : *records) {
              // A record without a turn start is still listed, with an empty time, so its chat can
              // be told from one that has no record.
              std::optional<UtcTime> started;
              if (r.started_at) started = UtcTime{r.started_at->at};
              times.emplace_back(r.chat_id, started);
            }
            return times;
          }};
}

// The tracker's task, ended at its stop.
class SessionActivityTracker {
public:
  explicit SessionActivityTracker(rt::JoinHandle<void> task) : task_(std::move(task)) {}
  SessionActivityTracker(const SessionActivityTracker&) = delete;
  SessionActivityTracker& operator=(const SessionActivityTracker&) = delete;
  rt::Awaitable<void> stop() {
    // Abort comes before the join, which waits for the task to end. The join's result is dropped
    // because being cut short is the expected outcome here.
    task_.abort();
    (void)co_await task_.join();
  }

private:
  rt::JoinHandle<void> task_;
};

}  // namespace

graph::ServiceDecl terminal_activity_service() {
  return {.name = "terminal activity",
          .needs = {graph::handle<Terminals>(), graph::handle<sessions::Sessions>()},
          .provides = {graph::handle<SessionActivityTracker>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto terminals = scope.need<Terminals>();
            auto table = scope.need<sessions::Sessions>();
            const auto& ex = scope.facts().executor;
            // If one of these is missing, open still succeeds but provides no tracker, and stop
            // then finds nothing to end.
            if (!terminals || !table || !ex) return {};
            // The loop is given the terminals directly but reaches the table only through the weak
            // sink. The tracker keeps the task's handle, which stop needs to end it.
            scope.provide(std::make_shared<SessionActivityTracker>(
                rt::spawn(ex, session_activity_loop(terminals, session_sink(table), scope.facts().clock.get()))));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto tracker = scope.need<SessionActivityTracker>()) co_await tracker->stop();
          }};
}

graph::ServiceDecl terminals_service() {
  // Only the methods callback reads the two method_needs; open touches neither, so needs stays
  // empty.
  return {.name = "terminals",
          .needs = {},
          .provides = {graph::handle<Terminals>(), graph::handle<repos::SetupTerminals>()},
          .method_needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<repos::RepoContext>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto terminals = Terminals::create({.executor = facts.executor, .clock = facts.clock, .env = facts.env});
            // This must come before the next line, which moves the pointer away and would leave
            // nothing to build the action terminals from.
            scope.provide(action_terminals(terminals));
            scope.provide(std::move(terminals));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto terminals = scope.need<Terminals>()) co_await terminals->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_terminal_methods(table, {.terminals = scope.need<Terminals>(),
                                                     .registry = scope.need<workspace::WorkspaceHost>(),
                                                     .repos = scope.need<repos::RepoContext>()});
          },
          // An open terminal keeps the engine while the app is gone.
          .work_probe = [](graph::ServiceScope& scope) -> graph::WorkProbe {
            auto terminals = scope.need<Terminals>();
            if (!terminals) return {};
            // The count is read anew at each call. The captured pointer keeps the terminals object
            // alive for as long as the probe exists.
            return [terminals] { return terminals->size() > 0; };
          }};
}

}  // namespace tessarin::engine::terminals
