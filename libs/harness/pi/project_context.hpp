// A chat's Pi reads no context files itself (`--no-context-files`): the
// engine reads, as Pi would find them, the user's own in Pi's agent folder
// and the project's of each folder from the checkout's top down to the
// chat's folder, within the checkout (harness/instructions), and hands
// their text with `--append-system-prompt`. Pi reads that argument as a
// file where a file of that name exists, so the text goes in a file of the
// engine's and the argument names it. What is left out is logged.
//
// Reads and writes the file system (blocking).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "harness/instructions/handed_file.hpp"

namespace tessarin::harness::pi {

struct HandedContext {
  std::vector<std::string> args;
  std::unique_ptr<instructions::HandedFile> file;  // none: no text
};

Result<HandedContext> hand_context(const std::filesystem::path& cwd,
                                   const std::optional<std::filesystem::path>& agent_dir, const env::Environment& env);

}  // namespace tessarin::harness::pi
