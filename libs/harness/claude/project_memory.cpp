/*
 * Appends the project's instruction text to the CLI's arguments, as a flag and value pair, when
 * the CLI does not load project settings itself.
 */
#include "harness/claude/project_memory.hpp"

#include "harness/instructions/project_instructions.hpp"

namespace tessarin::harness::claude {

void add_project_memory(const SessionStart& start, const env::Environment& engine, std::vector<std::string>& args) {
  if (start.project_settings || start.cwd.empty()) return;
  const auto read = instructions::read_project_instructions(start.cwd, instructions::ProgramFiles::claude_code,
                                                      instructions::data_folder_of(engine));
  // Logged before the empty test, so omissions are reported even when no text remains.
  instructions::log_left_out(read, "claude-code");
  auto text = instructions::instruction_text(read);
  if (text.empty()) return;
  args.emplace_back("--append-system-prompt");
  args.push_back(std::move(text));
}

}  // namespace tessarin::harness::claude
