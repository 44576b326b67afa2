/*
 * Places named entries in a temporary folder and later removes those whose maker is gone. The
 * makers first get a folder that passed the check in private_place, then loop over fresh names
 * until the system creates one exclusively. The name alone ties making to sweeping: next_name
 * writes the pid into it, engine_temp_owner reads it back, and sweep_gone acts on that pid. The
 * only state shared between calls is the counter behind the names, so a change to the name's form
 * must be made in both functions.
 */
#include "base/fs/engine_temp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/env/data_folder.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"

namespace tessarin::fs {

namespace {

// A label with nothing to keep becomes "x", because engine_temp_owner refuses a name that begins
// at its pid's "-", and such an entry would never be swept.
std::string safe_label(std::string_view label) {
  std::string safe;
  for (char c : label) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Each byte of a non-ASCII character is replaced, one "-" per character.
    if (keep) safe += c;
    else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) safe += '-';
  }
  if (safe.empty()) safe = "x";
  return safe;
}

// One counter serves files and folders alike. It starts at 0 in every process, so a reused pid can
// meet an old name; the callers' EEXIST loops then take the next number. The suffix is added
// unchanged and must hold no "-", which would shift the fields engine_temp_owner reads.
std::string next_name(std::string_view label, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}-{}-{}{}", safe_label(label), ::getpid(), counter.fetch_add(1), suffix);
}

// `folder` made 0700 with its missing parents when it is not there, and
// refused when it is a link or not a folder of this user's that nobody
// else may enter.
Result<std::filesystem::path> private_place(std::filesystem::path folder) {
  auto refused = [&folder](int code) {
    return fail(Error::os(code).context(fmt::format("cannot use the engine's temporary folder {}", folder.string())));
  };
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return refused(errno);
    if (auto made = create_private_folders(folder); !made) return refused(made.error().code() ? made.error().code().value() : EIO);
    // Looked at again because create_private_folders also succeeds when something else made the
    // entry meanwhile; the checks below judge what is there now.
    if (::lstat(folder.c_str(), &st) != 0) return refused(errno);
  }
  if (!S_ISDIR(st.st_mode)) return refused(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
  // Wider folders are refused, not narrowed: 0750 & 077 leaves 050 and fails, 0700 leaves 0.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return refused(EPERM);
  return folder;
}

std::size_t sweep_gone(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code listing;
  for (const auto& entry : std::filesystem::directory_iterator(folder, listing)) {
    auto owner = engine_temp_owner(entry.path().filename().string());
    if (!owner || *owner == ::getpid()) continue;
    // Signal 0 only asks whether the process exists; EPERM means it does, under another user.
    if (::kill(*owner, 0) == 0 || errno == EPERM) continue;
    std::error_code gone;
    // On failure remove_all returns the largest value, so the count alone would pass for success.
    if (std::filesystem::remove_all(entry.path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

}  // namespace

Result<std::filesystem::path> engine_temp_root(const env::Environment& env) {
  auto data = env::data_dir_from(env);
  if (!data) return fail(std::move(data.error()));
  return private_place(*data / engine_temp_name);
}

Result<std::filesystem::path> make_engine_temp_dir(std::string_view label, const env::Environment& env) {
  auto root = engine_temp_root(env);
  if (!root) return fail(std::move(root.error()));
  return make_engine_temp_dir_in(*root, label);
}

Result<std::filesystem::path> write_engine_temp_file(std::string_view label, std::string_view suffix,
                                                     std::string_view content, const env::Environment& env,
                                                     mode_t mode) {
  auto root = engine_temp_root(env);
  if (!root) return fail(std::move(root.error()));
  for (;;) {
    auto path = *root / next_name(label, suffix);
    // Bits for group and others are dropped from the caller's mode: 0755 becomes 0700.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0700));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fail(Error::last_os().context(fmt::format("cannot create the file {}", path.string())));
    }
    if (auto wrote = write_all(fd.get(), content); !wrote) {
      ::unlink(path.c_str());
      return fail(std::move(wrote.error()).context(fmt::format("cannot write the file {}", path.string())));
    }
    return path;
  }
}

// For "git-copy-4120-7.sh" the last "-" is at 13 and the one before at 8, giving the digits "4120"
// and the tail "7.sh".
std::optional<pid_t> engine_temp_owner(std::string_view name) {
  // <label>-<pid>-<n>[suffix]: the label has no "-" of its own only when it
  // had no other character, so read from the second-to-last "-".
  auto last = name.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto before = name.rfind('-', last - 1);
  if (before == std::string_view::npos || before == 0) return std::nullopt;
  auto digits = name.substr(before + 1, last - before - 1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // A pid of 0 must not get through: kill would take it for the caller's whole process group.
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  auto tail = name.substr(last + 1);
  if (tail.empty() || tail.front() < '0' || tail.front() > '9') return std::nullopt;
  return pid;
}

std::size_t sweep_engine_temp(const env::Environment& env) {
  auto root = engine_temp_root(env);
  if (!root) return 0;
  return sweep_gone(*root);
}

Result<std::filesystem::path> engine_temp_place_path(std::string_view place, const env::Environment& env) {
  auto data = env::data_dir_from(env);
  if (!data) return fail(std::move(data.error()));
  return *data / engine_temp_name / std::filesystem::path(place);
}

Result<std::filesystem::path> engine_temp_place(std::string_view place, const env::Environment& env) {
  auto root = engine_temp_root(env);
  if (!root) return fail(std::move(root.error()));
  return private_place(*root / std::filesystem::path(place));
}

// `folder` is not checked here, so it has to come from a call that did.
Result<std::filesystem::path> make_engine_temp_dir_in(const std::filesystem::path& folder, std::string_view label) {
  for (;;) {
    auto path = folder / next_name(label, "");
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST)
      return fail(Error::last_os().context(fmt::format("cannot create the folder {}", path.string())));
  }
}

std::size_t sweep_engine_temp_place(const std::filesystem::path& folder) { return sweep_gone(folder); }

}  // namespace tessarin::fs
