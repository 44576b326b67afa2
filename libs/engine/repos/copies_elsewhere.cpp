#include "engine/repos/copies_elsewhere.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/log/log.hpp"

namespace tessarin::engine::repos::copies_elsewhere {

namespace {

constexpr std::string_view log_target = "tessarin_engine::repos";

// Fixed places, each a path and zeros after it: far more than the gits that
// run at once, each path far longer than a temporary folder's copy.
constexpr std::size_t place_size = 512;
constexpr std::size_t place_count = 64;

struct Note {
  fs::UniqueFd fd;
  // Whether new copies are noted: its room was taken.
  bool room = false;
  // What each place holds: empty when free.
  std::vector<std::string> places;
  // The places an earlier run left filled.
  std::vector<std::size_t> earlier;
};

std::mutex mu;
Note& the_note() {
  static Note note;
  return note;
}

bool write_place(Note& note, std::size_t i, std::string_view path) {
  std::array<char, place_size> bytes{};
  std::memcpy(bytes.data(), path.data(), path.size());
  if (!fs::write_all_at(note.fd.get(), std::string_view(bytes.data(), bytes.size()), i * place_size)) return false;
  note.places[i] = std::string(path);
  return true;
}

// Whether `path` is still what the engine made there: for a copy, a folder
// of this user's that nobody else may enter, named as copies are; for a
// file beside it, a file of this user's.
bool still_ours(const std::filesystem::path& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (!folder) return S_ISREG(st.st_mode);
  return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && path.filename().string().starts_with("git-config-");
}

}  // namespace

void open(const std::filesystem::path& path) {
  std::lock_guard lock(mu);
  Note note;
  note.fd = fs::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!note.fd) {
    LOG_WARN(log_target, "cannot open the note of git's frozen configurations made in the temporary folder",
             {"path", path.string()}, {"error", std::error_code(errno, std::generic_category()).message()});
    the_note() = Note{};
    return;
  }
  note.places.assign(place_count, std::string());
  std::array<char, place_size> bytes{};
  for (std::size_t i = 0; i < place_count; ++i) {
    const auto n = ::pread(note.fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(i * place_size));
    if (n <= 0) break;
    const auto text = std::string_view(bytes.data(), static_cast<std::size_t>(n));
    if (auto end = text.find('\0'); end != 0 && end != text.npos) {
      note.places[i] = std::string(text.substr(0, end));
      note.earlier.push_back(i);
    }
  }
  // Its room, taken now with zeros where nothing is noted, so that noting a
  // copy later writes over blocks the file has.
  bool room = true;
  for (std::size_t i = 0; i < place_count && room; ++i)
    if (note.places[i].empty()) room = write_place(note, i, "");
  note.room = room;
  if (!room)
    LOG_WARN(log_target,
             "no room for the note of git's frozen configurations made in the temporary folder; those made there "
             "are removed only by their own calls",
             {"path", path.string()});
  the_note() = std::move(note);
}

void close() {
  std::lock_guard lock(mu);
  the_note() = Note{};
}

Noted note(const std::filesystem::path& copy) {
  std::lock_guard lock(mu);
  auto& note = the_note();
  if (!note.fd || !note.room) return Noted::unnoted;
  const auto& path = copy.native();
  if (path.empty() || path.size() >= place_size || path.find('\0') != path.npos) return Noted::no_room;
  for (std::size_t i = 0; i < note.places.size(); ++i) {
    if (!note.places[i].empty()) continue;
    return write_place(note, i, path) ? Noted::noted : Noted::no_room;
  }
  return Noted::no_room;
}

void forget(const std::filesystem::path& copy) {
  std::lock_guard lock(mu);
  auto& note = the_note();
  if (!note.fd) return;
  for (std::size_t i = 0; i < note.places.size(); ++i)
    if (note.places[i] == copy.native()) (void)write_place(note, i, "");
}

void sweep_earlier(std::span<const std::string_view> suffixes) {
  std::lock_guard lock(mu);
  auto& note = the_note();
  if (!note.fd) return;
  std::vector<std::size_t> kept;
  for (auto i : note.earlier) {
    const std::filesystem::path copy(note.places[i]);
    std::error_code ec;
    if (still_ours(copy, true)) std::filesystem::remove_all(copy, ec);
    for (auto suffix : suffixes)
      if (const std::filesystem::path beside(copy.native() + std::string(suffix)); still_ours(beside, false))
        ::unlink(beside.c_str());
    if (ec) {
      LOG_WARN(log_target, "could not remove git's frozen configuration", {"path", copy.string()},
               {"error", ec.message()});
      kept.push_back(i);
    } else if (!write_place(note, i, "")) {
      kept.push_back(i);
    }
  }
  note.earlier = std::move(kept);
}

}  // namespace tessarin::engine::repos::copies_elsewhere
