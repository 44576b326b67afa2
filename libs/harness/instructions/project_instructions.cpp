#include "harness/instructions/project_instructions.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/env/data_folder.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/walk_beneath.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::harness::instructions {

namespace {

constexpr std::string_view log_target = "tessarin_harness::instructions";
// Links followed from one name before the chain is given up.
constexpr int link_hops = 8;

using Path = std::filesystem::path;

// The line that heads a file's text in what a program is handed.
std::string heading(const Path& path) { return "Instructions from: " + path.string() + "\n"; }
// Between two files' blocks.
constexpr std::string_view block_gap = "\n\n";

struct Missing {};
struct Refused {
  std::string reason;
};
using ReadOne = std::variant<std::string, Missing, Refused>;

class Reader {
public:
  Reader(Path root, fs::UniqueFd root_fd, std::optional<Path> data)
      : root_(std::move(root)), root_fd_(std::move(root_fd)), data_(std::move(data)) {
    // Where the held checkout lies, read from its descriptor: the name
    // may lead elsewhere by now.
    std::error_code ec;
    real_root_ = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(root_fd_.get()), ec);
    if (ec) real_root_ = root_;
  }

  // The name below the checkout of an absolute path, none outside it.
  std::optional<Path> below(const Path& absolute) const {
    auto relative = absolute.lexically_normal().lexically_relative(root_);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return relative;
  }

  // Reads `relative` with its imports; false where nothing is there.
  bool add(const Path& relative, int depth = 0) {
    if (!seen_.insert(relative.generic_string()).second) return true;
    auto read = read_one(relative);
    if (std::holds_alternative<Missing>(read)) return false;
    if (auto* refused = std::get_if<Refused>(&read)) {
      left_out(relative, std::move(refused->reason));
      return true;
    }
    auto& text = std::get<std::string>(read);
    // What is handed for the file, its heading and the gap before it too:
    // many small files under a long path hand more than their texts.
    const auto handed = block_gap.size() + heading(root_ / relative).size() + text.size();
    if (total_ + handed > instruction_total_cap) {
      left_out(relative, fmt::format("all instruction files together would pass {} KiB", instruction_total_cap / 1024));
      return true;
    }
    total_ += handed;
    const auto names = import_names(text);
    out_.files.push_back(InstructionFile{root_ / relative, std::move(text)});
    for (const auto& name : names) import(relative, name, depth + 1);
    return true;
  }

  // The .md files of a folder below the checkout, by name.
  std::vector<Path> markdown_in(const Path& folder) const {
    std::vector<Path> names;
    auto opened = fs::open_folder_below(root_fd_.get(), folder.generic_string());
    if (!opened) return names;
    (void)fs::list_folder(std::move(*opened), [&](const fs::FolderEntry& entry) {
      if (entry.type != fs::EntryType::folder && entry.name.ends_with(".md")) names.push_back(folder / entry.name);
      return true;
    });
    std::sort(names.begin(), names.end());
    return names;
  }

  ProjectInstructions take() { return std::move(out_); }

private:
  void left_out(const Path& relative, std::string reason) {
    out_.left_out.push_back(LeftOut{root_ / relative, std::move(reason)});
  }

  void import(const Path& from, const std::string& name, int depth) {
    const Path named(name);
    const Path absolute = named.is_absolute() ? named.lexically_normal() : (root_ / from.parent_path() / named).lexically_normal();
    auto target = name.starts_with("~") ? std::nullopt : below(absolute);
    if (!target) {
      out_.left_out.push_back(LeftOut{name.starts_with("~") ? named : absolute, "an import from outside the checkout"});
      return;
    }
    if (depth > import_depth) return left_out(*target, fmt::format("imported more than {} deep", import_depth));
    (void)add(*target, depth);
  }

  // Whether a name below the checkout lies in the engine's data folder,
  // which no chat is told of even where its checkout holds it.
  bool in_data_folder(const Path& relative) const {
    if (!data_) return false;
    const auto inside = (real_root_ / relative).lexically_normal().lexically_relative(*data_);
    return !inside.empty() && *inside.begin() != "..";
  }

  ReadOne read_one(Path relative) const {
    for (int hop = 0; hop <= link_hops; ++hop) {
      if (in_data_folder(relative)) return Refused{"in the engine's data folder"};
      auto text = fs::read_regular_beneath(root_fd_.get(), relative.generic_string(), instruction_file_cap);
      if (text) {
        if (!text::is_valid_utf8(*text)) return Refused{"not UTF-8 text"};
        return std::move(*text);
      }
      switch (text.error().kind) {
        case fs::RegularFailure::missing: return Missing{};
        case fs::RegularFailure::too_large:
          return Refused{fmt::format("larger than {} KiB", instruction_file_cap / 1024)};
        case fs::RegularFailure::not_regular: return Refused{"not a plain file (a folder, fifo, socket or device)"};
        case fs::RegularFailure::outside: return Refused{"outside the checkout"};
        case fs::RegularFailure::failed: return Refused{text.error().error.message()};
        case fs::RegularFailure::link: break;
      }
      // A link at the name itself is followed where it stays in the
      // checkout; one in a folder on the way is not.
      auto folder = fs::open_folder_below(root_fd_.get(), relative.parent_path().generic_string());
      if (!folder) return Refused{"a folder on its way is a link"};
      std::array<char, 4096> target{};
      const auto name = relative.filename().string();
      const auto size = ::readlinkat(folder->get(), name.c_str(), target.data(), target.size());
      if (size < 0 || static_cast<std::size_t>(size) >= target.size()) return Refused{"a link that cannot be read"};
      const Path to(std::string(target.data(), static_cast<std::size_t>(size)));
      auto next = below(to.is_absolute() ? to : root_ / relative.parent_path() / to);
      if (!next) return Refused{fmt::format("a link to {}, outside the checkout", to.string())};
      relative = std::move(*next);
    }
    return Refused{fmt::format("more than {} links in a row", link_hops)};
  }

  Path root_;
  Path real_root_;
  fs::UniqueFd root_fd_;
  std::optional<Path> data_;
  ProjectInstructions out_;
  std::set<std::string> seen_;
  std::size_t total_ = 0;
};

// The chat's folder and each folder above it up to the checkout's top,
// nearest first, as names below the top ("" for the top).
std::vector<Path> folders_up(const Path& relative_cwd) {
  std::vector<Path> folders;
  for (Path folder = relative_cwd;; folder = folder.parent_path()) {
    folders.push_back(folder);
    if (folder.empty()) break;
  }
  return folders;
}

bool fence(std::string_view line) {
  const auto trimmed = text::trim(line);
  return trimmed.starts_with("```") || trimmed.starts_with("~~~");
}

}  // namespace

Path checkout_top(const Path& cwd) {
  const auto start = cwd.lexically_normal();
  for (auto folder = start;; folder = folder.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(folder / ".git", ec)) return folder;
    if (folder == folder.parent_path() || folder.empty()) return start;
  }
}

std::vector<std::string> import_names(std::string_view text) {
  std::vector<std::string> names;
  bool fenced = false;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    const auto line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (fence(line)) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    bool in_code = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '`') in_code = !in_code;
      if (in_code || line[i] != '@' || (i > 0 && line[i - 1] != ' ' && line[i - 1] != '\t')) continue;
      std::size_t stop = i + 1;
      while (stop < line.size() && line[stop] != ' ' && line[stop] != '\t' && line[stop] != '\r') ++stop;
      if (stop > i + 1) names.emplace_back(line.substr(i + 1, stop - i - 1));
      i = stop - 1;
    }
  }
  return names;
}

ProjectInstructions read_project_instructions(const Path& cwd, ProgramFiles which, const Path& data_folder) {
  const auto top = checkout_top(cwd);
  auto root_fd = fs::open_folder(top, fs::FolderAccess::list);
  if (!root_fd) return {};
  std::optional<Path> data;
  if (!data_folder.empty()) {
    std::error_code ec;
    data = std::filesystem::weakly_canonical(data_folder, ec);
    if (ec) data = data_folder.lexically_normal();
  }
  Reader reader(top, std::move(*root_fd), std::move(data));
  auto relative_cwd = cwd.lexically_normal().lexically_relative(top);
  if (relative_cwd == ".") relative_cwd.clear();
  auto up = folders_up(relative_cwd);
  switch (which) {
    case ProgramFiles::opencode:
      for (const char* name : {"AGENTS.md", "CLAUDE.md", "CONTEXT.md"}) {
        bool found = false;
        for (const auto& folder : up) found = reader.add(folder / name) || found;
        if (found) break;
      }
      break;
    case ProgramFiles::codex:
    case ProgramFiles::pi: {
      const std::vector<const char*> names =
          which == ProgramFiles::codex
              ? std::vector{"AGENTS.override.md", "AGENTS.md"}
              : std::vector{"AGENTS.override.md", "AGENTS.md", "AGENTS.MD", "CLAUDE.md", "CLAUDE.MD"};
      for (auto folder = up.rbegin(); folder != up.rend(); ++folder)
        for (const char* name : names)
          if (reader.add(*folder / name)) break;
      break;
    }
    case ProgramFiles::claude_code:
      (void)reader.add(relative_cwd / "CLAUDE.md");
      (void)reader.add(relative_cwd / ".claude" / "CLAUDE.md");
      for (const auto& rule : reader.markdown_in(relative_cwd / ".claude" / "rules")) (void)reader.add(rule);
      break;
  }
  return reader.take();
}

std::optional<Path> first_instruction_file(const Path& cwd) {
  static constexpr std::array names{"AGENTS.md",  "AGENTS.override.md", "AGENTS.MD",         "CLAUDE.md",
                                    "CLAUDE.MD",  "CLAUDE.local.md",    ".claude/CLAUDE.md", ".claude/rules",
                                    "GEMINI.md",  "CONTEXT.md",         ".hermes.md",        "HERMES.md",
                                    "SOUL.md",    ".cursorrules",       ".cursor/rules"};
  const auto top = checkout_top(cwd);
  for (auto folder = cwd.lexically_normal();; folder = folder.parent_path()) {
    for (const char* name : names) {
      std::error_code ec;
      if (std::filesystem::symlink_status(folder / name, ec).type() != std::filesystem::file_type::not_found && !ec)
        return folder / name;
    }
    if (folder == top || folder == folder.parent_path() || folder.empty()) return std::nullopt;
  }
}

std::optional<std::string> own_reading_refusal(std::string_view program, const Path& cwd) {
  auto file = first_instruction_file(cwd);
  if (!file) return std::nullopt;
  return fmt::format(
      "{} reads {} itself and cannot be told to take only what lies in this chat's checkout, so a link or import "
      "there could hand it any file you can read. Move the file aside, or turn on this project's own agent settings "
      "to let {} read it",
      program, file->string(), program);
}

Path data_folder_of(const env::Environment& env) { return env::data_dir_from(env).value_or(Path()); }

std::string instruction_text(const ProjectInstructions& instructions) {
  std::string text;
  for (const auto& file : instructions.files) {
    if (!text.empty()) text += block_gap;
    text += heading(file.path) + file.text;
  }
  return text;
}

void log_left_out(const ProjectInstructions& instructions, std::string_view program) {
  for (const auto& left : instructions.left_out)
    LOG_WARN(log_target, "an instruction file is left out of the program's instructions", {"program", program},
             {"file", left.path.string()}, {"reason", left.reason});
}

}  // namespace tessarin::harness::instructions
