#include "engine/diffs/tree_moved.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessarin::engine::diffs {

namespace {

using namespace std::chrono_literals;

// The kernel stamps a change with its coarse clock, which may lag a fine
// reading taken just before by a tick.
constexpr auto stamp_lag = 20ms;

// A form of git's message that names the path it lost: what comes before
// the path and what ends it ("" for the end of the line).
struct Form {
  std::string_view before;
  std::string_view after;
};
constexpr std::array<Form, 4> path_forms{{
    {"stat '", "': "},        // diff's hash of a work tree file
    {"open(\"", "\"): "},     // the hash's open
    {"readlink(\"", "\"): "},  // the hash's read of a link
    {"cannot hash ", ""},     // the hash failed (after any of the above, or a short read)
}};
// Git's two failures that lose a file without naming it: its read of a
// file to diff found it gone, and SIGBUS (a mapped file cut short).
constexpr std::string_view read_failure = "unable to read files to diff";

// The lines of git's standard error, without their ends.
std::vector<std::string_view> lines(std::string_view err) {
  std::vector<std::string_view> out;
  while (!err.empty()) {
    const auto end = err.find('\n');
    auto line = err.substr(0, end);
    err = end == std::string_view::npos ? std::string_view{} : err.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// Where `form` begins the message of `line`: at its start or after git's
// prefix ("fatal: ", "error: ", or the same in the user's language).
std::optional<std::size_t> message_at(std::string_view line, std::string_view form) {
  const auto at = line.find(form);
  if (at == std::string_view::npos) return std::nullopt;
  if (at == 0 || line.substr(0, at).ends_with(": ")) return at;
  return std::nullopt;
}

std::optional<std::string_view> named_path(std::string_view line) {
  for (const auto& form : path_forms) {
    auto at = message_at(line, form.before);
    if (!at) continue;
    auto rest = line.substr(*at + form.before.size());
    if (form.after.empty()) return rest;
    auto end = rest.rfind(form.after);
    if (end == std::string_view::npos) continue;
    return rest.substr(0, end);
  }
  return std::nullopt;
}

// Whether the path is gone (`gone_counts`) or has changed since `started`.
bool gone_or_changed_since(const std::filesystem::path& full, Timestamp started, bool gone_counts = true) {
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0) return gone_counts && (errno == ENOENT || errno == ENOTDIR);
  const Timestamp changed{std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)};
  return changed >= started - stamp_lag;
}

bool lost_unnamed(int raw_status, std::string_view err) {
  if (WIFSIGNALED(raw_status)) return WTERMSIG(raw_status) == SIGBUS;
  for (auto line : lines(err))
    if (message_at(line, read_failure)) return true;
  return false;
}

// Whether anything in the work tree below `folder` (git folders left out,
// links not followed) was made, removed or written since `started`: a
// folder's change time moves when an entry of it comes or goes. What git
// read without listing it (a file rewritten with the content it had, which
// git then reads again to see so) lies here too. Bounded: a tree larger
// than this is judged by its listing alone.
bool work_tree_moved_since(const std::filesystem::path& folder, Timestamp started) {
  constexpr std::size_t most_entries = 500'000;
  if (gone_or_changed_since(folder, started, false)) return true;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  std::size_t seen = 0;
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (++seen > most_entries) return false;
    const auto& path = it->path();
    if (path.filename() == ".git") {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (gone_or_changed_since(path, started)) return true;
  }
  return false;
}

// Whether a file the listing found has moved since `started`: one found in
// the work tree is gone or changed; one found deleted (or a rename's old
// path) has come back.
bool listed_file_moved(const std::filesystem::path& folder, const DiffFile& file, Timestamp started) {
  const bool deleted = file.status == "deleted";
  if (gone_or_changed_since(folder / file.path, started, !deleted)) return true;
  return file.old_path && gone_or_changed_since(folder / *file.old_path, started, false);
}

}  // namespace

bool tree_moved_under_git(const std::filesystem::path& folder, int raw_status, std::string_view err,
                          Timestamp started, std::span<const DiffFile> listed) {
  for (auto line : lines(err)) {
    auto path = named_path(line);
    if (path && !path->empty() && gone_or_changed_since(folder / std::string(*path), started)) return true;
  }
  if (!lost_unnamed(raw_status, err)) return false;
  return std::ranges::any_of(listed, [&](const DiffFile& file) { return listed_file_moved(folder, file, started); }) ||
         work_tree_moved_since(folder, started);
}

}  // namespace tessarin::engine::diffs
