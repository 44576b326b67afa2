/*
 * Gathers the context text for a chat's Pi and returns it as launch arguments plus the file they
 * name. The user's file goes in ahead of the project's, and all of it becomes one text. The caller
 * must keep the returned file object for as long as Pi may read the path.
 */
#include "harness/pi/project_context.hpp"

#include "base/fs/regular_file.hpp"
#include "harness/instructions/project_instructions.hpp"

namespace tessarin::harness::pi {

Result<HandedContext> hand_context(const std::filesystem::path& cwd,
                                   const std::optional<std::filesystem::path>& agent_dir, const env::Environment& env) {
  instructions::ProjectInstructions read;
  // The user's own file, which Pi reads before the project's.
  if (agent_dir)
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
      auto text = fs::read_regular_file(*agent_dir / name,
                                        {.cap = instructions::instruction_file_cap, .final_link = fs::FinalLink::follow});
      // Any read failure just moves on to the next name. The first file that reads wins, so with a
      // readable AGENTS.md the CLAUDE.md beside it is not used.
      if (!text) continue;
      read.files.push_back({*agent_dir / name, std::move(*text)});
      break;
    }
  if (!cwd.empty()) {
    auto project = instructions::read_project_instructions(cwd, instructions::ProgramFiles::pi, instructions::data_folder_of(env));
    instructions::log_left_out(project, "pi");
    for (auto& file : project.files) read.files.push_back(std::move(file));
  }
  // The flag is set even when no text was found.
  HandedContext handed{.args = {"--no-context-files"}, .file = {}};
  auto file = instructions::hand_text("pi-context", instructions::instruction_text(read), env);
  if (!file) return fail(std::move(file.error()));
  handed.file = std::move(*file);
  if (handed.file) handed.args.insert(handed.args.end(), {"--append-system-prompt", handed.file->path().string()});
  return handed;
}

}  // namespace tessarin::harness::pi
