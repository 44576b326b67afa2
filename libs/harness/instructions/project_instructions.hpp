// A project's instruction and memory files (AGENTS.md, CLAUDE.md and the
// like), read by the engine for the program a chat starts, so that the
// program is handed their text and never resolves a name in the project
// itself: an agent of the project can make any of those names a link to a
// file it could not read, a fifo that hangs the reader, or a file too
// large to send.
//
// The bounds are the chat's checkout: the nearest folder at or above the
// chat's folder that holds `.git` (the chat's folder where none does).
// Each file is read beneath the checkout's descriptor with no link
// followed on the way; a link at the file's own name is followed only
// where its target lies in the checkout (a CLAUDE.md kept as a link to
// AGENTS.md), and read beneath it again. A fifo, socket, device or folder,
// a file past the cap, a link leading out and a `@path` import leading
// out, and anything in the engine's data folder, are left out, each with
// the reason, which the caller logs.
//
// `read_project_instructions` reads the file system (blocking); the rest is
// pure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"

namespace tessarin::harness::instructions {

// Which files a program would look for on its own.
enum class ProgramFiles {
  // OpenCode: AGENTS.md in the chat's folder and each folder above it up to
  // the checkout's top, nearest first; where there is none, CLAUDE.md the
  // same way, then CONTEXT.md.
  opencode,
  // Codex: from the checkout's top down to the chat's folder, in each
  // folder AGENTS.override.md, else AGENTS.md.
  codex,
  // Pi: from the checkout's top down to the chat's folder, in each folder
  // the first of AGENTS.override.md, AGENTS.md, AGENTS.MD, CLAUDE.md and
  // CLAUDE.MD.
  pi,
  // Claude Code: the chat's folder's CLAUDE.md, .claude/CLAUDE.md and the
  // .md files of .claude/rules (by name).
  claude_code,
};

struct InstructionFile {
  std::filesystem::path path;  // absolute, as the program would name it
  std::string text;
};

struct LeftOut {
  std::filesystem::path path;
  std::string reason;
  // Reading it would lead outside the checkout or into the data folder (a
  // link out, an import from outside, a fifo or device, a folder on the
  // way that is a link), rather than being only too much to hand on.
  bool leads_out = false;
};

struct ProjectInstructions {
  // In the order the program would read them, each file's imports right
  // after it.
  std::vector<InstructionFile> files;
  std::vector<LeftOut> left_out;
};

inline constexpr std::size_t instruction_file_cap = 64 * 1024;
// What all the files together may hand, each file's "Instructions from:"
// heading included; files past it are left out. The text goes on a command
// line too (Claude Code's `--append-system-prompt`), where the kernel takes
// one argument of at most 128 KiB.
inline constexpr std::size_t instruction_total_cap = 96 * 1024;
// How deep imports are followed (an import's own imports count one more).
inline constexpr int import_depth = 5;

// The checkout's top for a chat's folder: the nearest folder at or above
// it holding `.git`, else the folder itself.
std::filesystem::path checkout_top(const std::filesystem::path& cwd);

// Nothing in `data_folder` (the engine's own, none: empty) is read, even
// where the checkout holds it (a chat in the home folder).
ProjectInstructions read_project_instructions(const std::filesystem::path& cwd, ProgramFiles which,
                                              const std::filesystem::path& data_folder);

// The `@path` imports of a file's text, in order, outside fenced code
// blocks and inline code spans ("@" at a line's start or after a space).
std::vector<std::string> import_names(std::string_view text);

// What a program that reads its files itself would come to: every
// program's names (AGENTS.md, CLAUDE.md, GEMINI.md, .cursorrules, the
// files of .claude/rules and .cursor/rules and the like) in the chat's
// folder and each folder above it up to the checkout's top, judged by the
// same reader beneath the checkout's descriptor `top_fd` (the folder
// `top`), links and imports followed as a program would follow them.
struct OwnFiles {
  // The first such file that would lead the program outside the checkout
  // or into the data folder: its own name, and why (naming the step that
  // leads out); none where every file is plain and stays within.
  std::optional<LeftOut> leads_out;
  // Every name below the checkout that was looked at (missing ones, each
  // step of a link and each import included), and the folders whose every
  // entry counts: what a watch must cover for the judgement to hold.
  std::vector<std::filesystem::path> looked_at;
  std::vector<std::filesystem::path> listed;
};
OwnFiles judge_own_files(int top_fd, const std::filesystem::path& top, const std::filesystem::path& cwd,
                         const std::filesystem::path& data_folder);

// The engine's data folder as `env` names it; empty where it names none.
std::filesystem::path data_folder_of(const env::Environment& env);

// One text for a program's system prompt: each file under its own
// "Instructions from: <path>" line, blank lines between; empty for none.
std::string instruction_text(const ProjectInstructions& instructions);

// Logs each file left out (a warning naming the file and why).
void log_left_out(const ProjectInstructions& instructions, std::string_view program);

}  // namespace tessarin::harness::instructions
