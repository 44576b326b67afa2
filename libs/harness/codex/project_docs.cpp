/*
 * Fills in JSON that the caller owns: `hand_project_docs` edits a thread's params,
 * `keep_project_out` its `config` object. These two do no file access; `resolved_folder` and
 * `read_project_docs` do it beforehand and supply the path and the text they take.
 */
#include "harness/codex/project_docs.hpp"

#include <filesystem>

#include "harness/instructions/project_instructions.hpp"

namespace tessarin::harness::codex {

void hand_project_docs(json::Value& params, const std::optional<std::string>& user_instructions,
                       const std::string& project_text) {
  // `params` must be an object, and so must a "config" already in it, whose other keys are kept.
  auto& object = params.as_object();
  if (object.find("config") == nullptr) object.set("config", json::Object());
  object.find("config")->as_object().set("project_doc_max_bytes", 0);
  // Without project text, "developerInstructions" is left as it came.
  if (project_text.empty()) return;
  std::string text = user_instructions && !user_instructions->empty() ? *user_instructions + "\n\n" : std::string();
  object.set("developerInstructions", text + project_text);
}

namespace {

// `folder` and each folder above it up to `/`, untrusted.
void untrust_up_to_root(json::Object& folders, std::filesystem::path folder) {
  folder = folder.lexically_normal();
  // A normalized "/a/b/" keeps its slash and has no filename; its parent is "/a/b". The walk then
  // sets "/a/b", "/a" and "/".
  if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
  for (; !folder.empty(); folder = folder.parent_path()) {
    json::Object untrusted;
    untrusted.set("trust_level", "untrusted");
    folders.set(folder.string(), std::move(untrusted));
    // The parent of "/" is "/" itself, so without this the loop would not end. A relative path
    // ends on the empty path instead.
    if (folder == folder.root_path()) break;
  }
}

}  // namespace

void keep_project_out(json::Object& config, const std::string& cwd, const std::filesystem::path& resolved) {
  json::Object folders;
  untrust_up_to_root(folders, cwd);
  if (!resolved.empty()) untrust_up_to_root(folders, resolved);
  if (!folders.entries.empty()) config.set("projects", std::move(folders));
  config.set("skills.include_instructions", false);
}

std::filesystem::path resolved_folder(const std::string& cwd) {
  if (cwd.empty()) return {};
  std::error_code ec;
  auto resolved = std::filesystem::canonical(cwd, ec);
  return ec ? std::filesystem::path() : resolved;
}

std::string read_project_docs(const std::string& cwd, std::string_view program, const env::Environment& env) {
  if (cwd.empty()) return {};
  const auto read = instructions::read_project_instructions(cwd, instructions::ProgramFiles::codex, instructions::data_folder_of(env));
  instructions::log_left_out(read, program);
  return instructions::instruction_text(read);
}

}  // namespace tessarin::harness::codex
