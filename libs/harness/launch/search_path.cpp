/*
 * Builds the PATH and the login variables of a child command. `set_search_path` and
 * `apply_login_environment` differ in whether they pass a program folder; both go through
 * `apply_path`, which has `search_path_value` order and merge the entries and then adds the
 * captured variables. Entries are compared as lists of components, without looking at the disk, so
 * a symlink and its target stay distinct.
 */
#include "harness/launch/search_path.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/env/environment.hpp"
#include "harness/launch/login_shell.hpp"

namespace tessarin::harness {

namespace {

constexpr std::array<std::string_view, 11> system_folders = {
    "/usr/local/sbin", "/usr/local/bin",   "/usr/sbin",
    "/usr/bin",        "/sbin",            "/bin",
    "/snap/bin",       "/usr/games",       "/usr/local/games",
    "/System/Cryptexes/App/usr/bin",       "/Library/Apple/usr/bin"};
constexpr std::string_view cryptexd_dir = "/var/run/com.apple.security.cryptexd";

// Empty entries are kept, since an empty PATH entry means the current folder: "a::b" gives "a",
// "", "b", and "" gives one empty entry.
std::vector<std::string> split_path(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = value.find(':', start);
    out.push_back(value.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The path's components: repeated and trailing separators and inner "."
// components do not count.
std::vector<std::string> components(const std::string& path) {
  // A leading "/" becomes a component of its own, so "/bin" and "bin" differ while "/usr//bin/."
  // and "/usr/bin" match. A "." in first place stays, and ".." is not resolved.
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    auto part = path.substr(start, end == std::string::npos ? end : end - start);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool is_system_folder(const std::string& entry) {
  auto parts = components(entry);
  for (auto folder : system_folders)
    if (components(std::string(folder)) == parts) return true;
  auto base = components(std::string(cryptexd_dir));
  // A prefix match by component: folders below the cryptexd one count as system folders, but a
  // sibling whose name merely starts the same does not.
  return parts.size() >= base.size() && std::equal(base.begin(), base.end(), parts.begin());
}

// May block in `login_path` until the capture is done. When the entries cannot be joined, PATH is
// left as the command has it and the login variables are still applied.
void apply_path(process::Command& command, std::optional<std::string> program_dir, const env::Environment& env) {
  auto value = process::search_path_value(std::move(program_dir), env.raw("PATH"), shell_env::login_path(env));
  if (value) command.set_env("PATH", *value);
  shell_env::apply_login_vars(command, env);
}

}  // namespace

namespace process {

bool is_system_only_path(const std::optional<std::string>& path_value) {
  if (!path_value) return true;
  for (const auto& entry : split_path(*path_value))
    if (!entry.empty() && !is_system_folder(entry)) return false;
  return true;
}

std::vector<std::string> merge_search_path(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::vector<std::vector<std::string>> seen;
  for (const auto& entry : entries) {
    auto key = components(entry);
    // The first spelling wins, so the order of `entries` decides both precedence and the text that
    // is kept.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(entry);
  }
  return out;
}

std::optional<std::string> search_path_value(std::optional<std::string> program_dir,
                                             const std::optional<std::string>& engine,
                                             const std::optional<std::string>& login) {
  std::vector<std::string> entries;
  if (program_dir && !program_dir->empty()) entries.push_back(*program_dir);
  auto engine_entries = engine ? split_path(*engine) : std::vector<std::string>{};
  auto login_entries = login ? split_path(*login) : std::vector<std::string>{};
  // A system-only engine PATH goes last so that the user's own tools win. With program folder
  // "/opt/a", engine "/usr/bin:/bin" and login "/opt/x/bin:/usr/bin/", the result is
  // "/opt/a:/opt/x/bin:/usr/bin/:/bin".
  if (is_system_only_path(engine)) {
    entries.insert(entries.end(), login_entries.begin(), login_entries.end());
    entries.insert(entries.end(), engine_entries.begin(), engine_entries.end());
  } else {
    entries.insert(entries.end(), engine_entries.begin(), engine_entries.end());
    entries.insert(entries.end(), login_entries.begin(), login_entries.end());
  }
  auto merged = merge_search_path(entries);
  std::string value;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    // Only the program folder can trip this, because the other entries come from splitting at ":".
    // PATH has no way to escape a colon.
    if (merged[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) value += ':';
    value += merged[i];
  }
  return value;
}

void set_search_path(Command& command, std::string_view program, const env::Environment& env) {
  std::optional<std::string> dir;
  // A bare name such as "tool" has no parent and adds no folder; "/opt/a/tool" adds "/opt/a".
  auto parent = std::filesystem::path(program).parent_path().string();
  if (!parent.empty()) dir = parent;
  apply_path(command, std::move(dir), env);
}

Command null_stdin_command(std::string program, env::Environment env) {
  Command command(std::move(program), std::move(env));
  command.stdin_mode = Stdio::null;
  command.kill_on_drop = true;
  return command;
}

}  // namespace process

namespace shell_env {

void apply_login_environment(process::Command& command, const env::Environment& env) {
  apply_path(command, std::nullopt, env);
}

}  // namespace shell_env

void set_temp_env(const std::string& folder, process::Command& command) {
  command.set_env("TEMP", folder);
  command.set_env("TMP", folder);
  command.set_env("TMPDIR", folder);
}

}  // namespace tessarin::harness
