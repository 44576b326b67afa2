#include "engine/git/older_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <system_error>

#include "base/fs/unique_fd.hpp"
#include "base/log/log.hpp"

namespace tessarin::engine::git {

namespace {

constexpr std::string_view log_target = "tessarin_engine::repos";

// The note's places as the older engines wrote them: each a path and zeros
// after it.
constexpr std::size_t place_size = 512;
constexpr std::size_t place_count = 64;

// Whether `path` is still what an engine made there: for a copy, a folder
// of this user's that nobody else may enter, named as copies are; for a
// file beside it, a file of this user's.
bool still_ours(const std::filesystem::path& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (!folder) return S_ISREG(st.st_mode);
  return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && path.filename().string().starts_with("git-config-");
}

// The copies the note at `note` names removed, with the files beside them;
// the note goes once none is left.
void remove_noted_elsewhere(const std::filesystem::path& note) {
  fs::UniqueFd fd(::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return;
  bool kept = false;
  std::array<char, place_size> bytes{};
  for (std::size_t i = 0; i < place_count; ++i) {
    const auto n = ::pread(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(i * place_size));
    if (n <= 0) break;
    const auto text = std::string_view(bytes.data(), static_cast<std::size_t>(n));
    const auto end = text.find('\0');
    if (end == 0 || end == text.npos) continue;
    const std::filesystem::path copy(std::string(text.substr(0, end)));
    std::error_code ec;
    if (still_ours(copy, true)) std::filesystem::remove_all(copy, ec);
    for (std::string_view suffix : {".judged", ".carry"})
      if (const std::filesystem::path beside(copy.native() + std::string(suffix)); still_ours(beside, false))
        ::unlink(beside.c_str());
    if (ec) {
      LOG_WARN(log_target, "could not remove git's frozen configuration an older engine left", {"path", copy.string()},
               {"error", ec.message()});
      kept = true;
    }
  }
  if (!kept) ::unlink(note.c_str());
}

}  // namespace

void remove_older_copies(const std::filesystem::path& data_dir, bool gits_left_running) {
  remove_noted_elsewhere(data_dir / older_copies_elsewhere_note);
  if (gits_left_running) return;
  std::error_code cleared;
  std::filesystem::remove_all(data_dir / older_copies_folder, cleared);
}

}  // namespace tessarin::engine::git
