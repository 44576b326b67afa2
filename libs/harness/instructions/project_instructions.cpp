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
  // Whether reading it would take a program outside the checkout (or
  // into the data folder), rather than only being too much to hand on.
  bool leads_out = true;
};
using ReadOne = std::variant<std::string, Missing, Refused>;

// Reads the files to hand them on, or judges where a program reading them
// itself would be led: then nothing is capped but each file's size (the
// program reads them whole; a file larger than that is not looked
// through), any text is looked through for imports, and every name looked
// at is kept for a watch.
enum class Purpose { hand_on, judge };

// What a program that reads its files itself is judged by: as much of one
// file as is looked through for imports.
constexpr std::size_t judged_file_cap = 1024 * 1024;

class Reader {
public:
  Reader(Path root, int root_fd, std::optional<Path> data, Purpose purpose = Purpose::hand_on)
      : root_(std::move(root)), root_fd_(root_fd), data_(std::move(data)), judging_(purpose == Purpose::judge) {
    // Where the held checkout lies, read from its descriptor: the name
    // may lead elsewhere by now.
    std::error_code ec;
    real_root_ = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(root_fd_), ec);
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
      left_out(relative, std::move(refused->reason), refused->leads_out);
      return true;
    }
    auto& text = std::get<std::string>(read);
    // What is handed for the file, its heading and the gap before it too:
    // many small files under a long path hand more than their texts.
    const auto handed = block_gap.size() + heading(root_ / relative).size() + text.size();
    if (!judging_ && total_ + handed > instruction_total_cap) {
      left_out(relative, fmt::format("all instruction files together would pass {} KiB", instruction_total_cap / 1024),
               false);
      return true;
    }
    total_ += handed;
    const auto names = import_names(text);
    out_.files.push_back(InstructionFile{root_ / relative, std::move(text)});
    for (const auto& name : names) import(relative, name, depth + 1);
    return true;
  }

  // Every file of a folder of rules below the checkout and of the folders
  // in it, which a program may read whatever their names; a name there
  // that is no folder is judged as a file.
  void add_folder(const Path& folder, int depth = 0) {
    looked_at_.insert(folder.generic_string());
    auto opened = fs::open_folder_below(root_fd_, folder.generic_string());
    if (!opened) {
      if (opened.error().code() != std::errc::no_such_file_or_directory) (void)add(folder);
      return;
    }
    listed_.insert(folder.generic_string());
    std::vector<std::pair<std::string, bool>> entries;
    (void)fs::list_folder(std::move(*opened), [&](const fs::FolderEntry& entry) {
      entries.emplace_back(std::string(entry.name), entry.type == fs::EntryType::folder);
      return true;
    });
    for (const auto& [name, is_folder] : entries) {
      if (!is_folder) (void)add(folder / name);
      else if (depth < rule_folder_depth) add_folder(folder / name, depth + 1);
      else left_out(folder / name, fmt::format("folders more than {} deep", rule_folder_depth), true);
    }
  }

  // The .md files of a folder below the checkout, by name.
  std::vector<Path> markdown_in(const Path& folder) const {
    std::vector<Path> names;
    auto opened = fs::open_folder_below(root_fd_, folder.generic_string());
    if (!opened) return names;
    (void)fs::list_folder(std::move(*opened), [&](const fs::FolderEntry& entry) {
      if (entry.type != fs::EntryType::folder && entry.name.ends_with(".md")) names.push_back(folder / entry.name);
      return true;
    });
    std::sort(names.begin(), names.end());
    return names;
  }

  ProjectInstructions take() { return std::move(out_); }
  const ProjectInstructions& so_far() const { return out_; }
  // Judging: every name below the checkout looked at, links' steps and
  // imports included, and the folders whose every entry was.
  const std::set<std::string>& looked_at() const { return looked_at_; }
  const std::set<std::string>& listed() const { return listed_; }

private:
  static constexpr int rule_folder_depth = 4;

  void left_out(const Path& relative, std::string reason, bool leads_out) {
    out_.left_out.push_back(LeftOut{root_ / relative, std::move(reason), leads_out});
  }

  void import(const Path& from, const std::string& name, int depth) {
    const Path named(name);
    const Path absolute = named.is_absolute() ? named.lexically_normal() : (root_ / from.parent_path() / named).lexically_normal();
    auto target = name.starts_with("~") ? std::nullopt : below(absolute);
    if (!target) {
      out_.left_out.push_back(
          LeftOut{name.starts_with("~") ? named : absolute, "an import from outside the checkout", true});
      return;
    }
    if (depth > import_depth) return left_out(*target, fmt::format("imported more than {} deep", import_depth), true);
    (void)add(*target, depth);
  }

  // Whether a name below the checkout lies in the engine's data folder,
  // which no chat is told of even where its checkout holds it.
  bool in_data_folder(const Path& relative) const {
    if (!data_) return false;
    const auto inside = (real_root_ / relative).lexically_normal().lexically_relative(*data_);
    return !inside.empty() && *inside.begin() != "..";
  }

  ReadOne read_one(Path relative) {
    const auto cap = judging_ ? judged_file_cap : instruction_file_cap;
    for (int hop = 0; hop <= link_hops; ++hop) {
      looked_at_.insert(relative.generic_string());
      auto text = fs::read_regular_beneath(root_fd_, relative.generic_string(), cap);
      // A name not there leads nowhere, in the data folder too (a chat of
      // no folder runs in a scratch folder there).
      if (!text && text.error().kind == fs::RegularFailure::missing) return Missing{};
      if (in_data_folder(relative)) return Refused{"in the engine's data folder"};
      if (text) {
        if (!judging_ && !text::is_valid_utf8(*text)) return Refused{"not UTF-8 text", false};
        return std::move(*text);
      }
      switch (text.error().kind) {
        case fs::RegularFailure::missing: return Missing{};
        case fs::RegularFailure::too_large:
          return Refused{judging_ ? fmt::format("larger than {} KiB, more than is looked through for imports", cap / 1024)
                                  : fmt::format("larger than {} KiB", cap / 1024),
                         judging_};
        case fs::RegularFailure::not_regular: return Refused{"not a plain file (a folder, fifo, socket or device)"};
        case fs::RegularFailure::outside: return Refused{"outside the checkout"};
        case fs::RegularFailure::failed: return Refused{text.error().error.message()};
        case fs::RegularFailure::store_file: return Refused{"in the engine's data folder"};
        case fs::RegularFailure::link: break;
      }
      // A link at the name itself is followed where it stays in the
      // checkout; one in a folder on the way is not.
      auto folder = fs::open_folder_below(root_fd_, relative.parent_path().generic_string());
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
  int root_fd_;
  std::optional<Path> data_;
  bool judging_;
  ProjectInstructions out_;
  std::set<std::string> seen_;
  std::set<std::string> looked_at_;
  std::set<std::string> listed_;
  std::size_t total_ = 0;
};

std::optional<Path> canonical_data_folder(const Path& data_folder) {
  if (data_folder.empty()) return std::nullopt;
  std::error_code ec;
  auto data = std::filesystem::weakly_canonical(data_folder, ec);
  if (ec) return data_folder.lexically_normal();
  return data;
}

// The chat's folder below the checkout's top ("" for the top).
Path relative_to_top(const Path& cwd, const Path& top) {
  auto relative = cwd.lexically_normal().lexically_relative(top);
  if (relative == ".") relative.clear();
  return relative;
}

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
  Reader reader(top, root_fd->get(), canonical_data_folder(data_folder));
  const auto relative_cwd = relative_to_top(cwd, top);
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

OwnFiles judge_own_files(int top_fd, const Path& top, const Path& cwd, const Path& data_folder) {
  // Every program's names, files and folders of rules alike.
  static constexpr std::array files{"AGENTS.md", "AGENTS.override.md", "AGENTS.MD",  "CLAUDE.md",
                                    "CLAUDE.MD", "CLAUDE.local.md",    ".claude/CLAUDE.md", "GEMINI.md",
                                    "CONTEXT.md", ".hermes.md",        "HERMES.md",  "SOUL.md",
                                    ".cursorrules"};
  static constexpr std::array folders{".claude/rules", ".cursor/rules"};
  Reader reader(top, top_fd, canonical_data_folder(data_folder), Purpose::judge);
  OwnFiles judged;
  for (const auto& folder : folders_up(relative_to_top(cwd, top))) {
    auto judge = [&](const Path& name, bool is_folder) {
      const auto before = reader.so_far().left_out.size();
      if (is_folder) reader.add_folder(folder / name);
      else (void)reader.add(folder / name);
      const auto& left = reader.so_far().left_out;
      for (auto i = before; i < left.size() && !judged.leads_out; ++i)
        if (left[i].leads_out)
          judged.leads_out = LeftOut{top / folder / name, fmt::format("{}: {}", left[i].path.string(), left[i].reason), true};
    };
    for (const char* name : files) judge(name, false);
    for (const char* name : folders) judge(name, true);
    if (judged.leads_out) break;
  }
  for (const auto& name : reader.looked_at()) judged.looked_at.emplace_back(name);
  for (const auto& name : reader.listed()) judged.listed.emplace_back(name);
  return judged;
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
