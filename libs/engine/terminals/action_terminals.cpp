/*
 * Lets code that knows only the SetupTerminals interface start and bind terminals owned by a
 * shared Terminals object. Calls go straight through and results, errors included, come back
 * unchanged, so a terminal opened here is later bound to its chat by the id the caller passes.
 */
#include "engine/terminals/action_terminals.hpp"

namespace tessarin::engine::terminals {

namespace {

class ActionTerminals final : public repos::SetupTerminals {
public:
  explicit ActionTerminals(std::shared_ptr<Terminals> terminals) : terminals_(std::move(terminals)) {}

  Result<api::StartedProjectAction> open_setup_terminal(const api::ProjectAction& action,
                                                        const std::filesystem::path& project,
                                                        const std::filesystem::path& worktree) override {
    // No size comes from the caller here: 120 columns by 32 rows, and the final true is the
    // always_worktree flag that open_action_terminal leaves to its caller.
    return terminals_->open_for_chat(action, project, worktree, 120, 32, true);
  }
  Result<void> bind_terminal_to_chat(std::string_view terminal_id, std::string_view chat_id) override {
    return terminals_->set_chat(terminal_id, std::string(chat_id));
  }
  Result<api::StartedProjectAction> open_action_terminal(const api::ProjectAction& action,
                                                         const std::filesystem::path& project,
                                                         const std::filesystem::path& worktree, std::uint16_t cols,
                                                         std::uint16_t rows, bool always_worktree) override {
    return terminals_->open_for_chat(action, project, worktree, cols, rows, always_worktree);
  }

private:
  // Shared ownership keeps the terminals alive for as long as the adapter is held.
  std::shared_ptr<Terminals> terminals_;
};

}  // namespace

std::shared_ptr<repos::SetupTerminals> action_terminals(std::shared_ptr<Terminals> terminals) {
  return std::make_shared<ActionTerminals>(std::move(terminals));
}

}  // namespace tessarin::engine::terminals
