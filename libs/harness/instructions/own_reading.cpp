#include "harness/instructions/own_reading.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/fs/regular_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/fs/walk_beneath.hpp"
#include "harness/instructions/project_instructions.hpp"
#include "harness/launch/spawn_failure.hpp"

namespace tessarin::harness::instructions {

namespace {

using Path = std::filesystem::path;

// Whatever makes a name lead elsewhere or read otherwise: made, removed,
// renamed either way, written; and the folder itself moved or removed.
constexpr std::uint32_t watched_events =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Judgings over a checkout whose links keep leading to new folders.
constexpr int judging_rounds = 8;

// Each name looked at, as the folders on its way and the name each holds:
// "app/.claude/CLAUDE.md" is "" holding "app", "app" holding ".claude" and
// "app/.claude" holding "CLAUDE.md".
std::map<std::string, std::set<std::string>> names_by_folder(const OwnFiles& judged) {
  std::map<std::string, std::set<std::string>> out;
  out[""];
  for (const auto& name : judged.looked_at) {
    Path folder;
    for (const auto& part : name) {
      out[folder.generic_string()].insert(part.string());
      folder /= part;
    }
  }
  for (const auto& folder : judged.listed) out[folder.generic_string()];
  return out;
}

std::string refusal_text(std::string_view program, const LeftOut& file) {
  return fmt::format(
      "{} reads {} itself and cannot be told to take only what lies in this chat's checkout ({}), so it could hand "
      "{} a file from outside. Move the file aside, or turn on this project's own agent settings to let {} read it",
      program, file.path.string(), file.reason, program, program);
}

}  // namespace

bool OwnReadingWatch::watch(int folder_fd, const Path& folder, std::unordered_set<std::string> names, bool every) {
  const auto through = "/proc/self/fd/" + std::to_string(folder_fd);
  const int wd = ::inotify_add_watch(inotify_.get(), through.c_str(), watched_events);
  if (wd < 0) return false;
  auto& held = folders_[wd];
  held.path = folder;
  held.names.merge(names);
  held.every = held.every || every;
  by_folder_[folder.generic_string()] = wd;
  return true;
}

void OwnReadingWatch::also(const Path& folder, const std::set<std::string>& names, bool every) {
  auto found = by_folder_.find(folder.generic_string());
  if (found == by_folder_.end()) return;
  auto& held = folders_[found->second];
  held.names.insert(names.begin(), names.end());
  held.every = held.every || every;
}

std::optional<Path> OwnReadingWatch::changed() {
  alignas(inotify_event) char buffer[8192];
  while (!changed_) {
    const auto size = ::read(inotify_.get(), buffer, sizeof buffer);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0 && errno == EAGAIN) break;
    if (size <= 0) {
      changed_ = top_;
      break;
    }
    for (const char* at = buffer; at < buffer + size && !changed_;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        changed_ = top_;
        break;
      }
      auto folder = folders_.find(event->wd);
      if (folder == folders_.end()) continue;
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        changed_ = top_ / folder->second.path;
        break;
      }
      if (event->len == 0) continue;
      const std::string name(event->name);
      if (folder->second.every || folder->second.names.contains(name)) changed_ = top_ / folder->second.path / name;
    }
  }
  return changed_;
}

Result<OwnReading> judge_own_reading(std::string_view program, const Path& cwd, const Path& data_folder) {
  const auto top = checkout_top(cwd);
  auto top_fd = fs::open_folder(top, fs::FolderAccess::list);
  if (!top_fd) return std::unexpected(std::move(top_fd.error()));
  fs::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(Error::os(errno));
  auto watch = std::make_unique<OwnReadingWatch>(std::move(inotify), top);
  // The top first, then each folder the judging meets, before the judging
  // that reads it again.
  OwnFiles judged;
  for (int round = 0; round < judging_rounds; ++round) {
    bool unwatched = false;
    for (const auto& [folder, names] : names_by_folder(judged)) {
      const bool every = std::find(judged.listed.begin(), judged.listed.end(), Path(folder)) != judged.listed.end();
      if (watch->watches(folder)) {
        watch->also(folder, names, every);
        continue;
      }
      auto opened = fs::open_folder_below(top_fd->get(), folder);
      // A folder not there now: its making shows in the folder above it.
      if (!opened) continue;
      if (!watch->watch(opened->get(), folder, {names.begin(), names.end()}, every))
        return std::unexpected(Error::os(errno));
      unwatched = true;
    }
    // The last judging read only folders watched before it.
    if (!unwatched && round > 0) return OwnReading{std::nullopt, std::move(watch)};
    judged = judge_own_files(top_fd->get(), top, cwd, data_folder);
    // A file leading out is refused whatever changes after.
    if (judged.leads_out) return OwnReading{refusal_text(program, *judged.leads_out), nullptr};
  }
  return OwnReading{changed_refusal(program, top), nullptr};
}

rt::Awaitable<HarnessResult<std::unique_ptr<OwnReadingWatch>>> watch_own_reading(std::string program, Path cwd,
                                                                                 const env::Environment& env) {
  auto judge = [program = std::move(program), cwd = std::move(cwd),
                data = data_folder_of(env)]() -> HarnessResult<OwnReading> {
    auto judged = judge_own_reading(program, cwd, data);
    if (judged) return std::move(*judged);
    // A folder that is not there fails the start as the program's own
    // start there would, whatever the judging met first.
    if (auto missing = launch::missing_working_folder(cwd)) return harness_fail(std::move(*missing));
    return harness_fail(HarnessError::io(std::move(judged.error())));
  };
  auto ran = co_await rt::run_blocking(std::move(judge));
  if (!ran) co_return harness_fail(HarnessError::io(std::move(ran.error())));
  auto& judged = *ran;
  if (!judged) co_return harness_fail(std::move(judged.error()));
  if (judged->refusal) co_return harness_fail(HarnessError::message(std::move(*judged->refusal)));
  co_return std::move(judged->watch);
}

std::string changed_refusal(std::string_view program, const Path& file) {
  return fmt::format(
      "{} reads {} itself, and it changed while {} started, after the engine had judged that it stays within this "
      "chat's checkout. Send the message again once nothing is changing it, or turn on this project's own agent "
      "settings to let {} read it",
      program, file.string(), program, program);
}

}  // namespace tessarin::harness::instructions
