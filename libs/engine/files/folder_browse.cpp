/*
 * Builds the folder picker's two answers from blocking system calls. A folder is read whole,
 * sorted and only then cut to its limit. Drives come from parsing the mount table's text,
 * filtering its mount points, dropping repeated paths and adding the root; the parser takes the
 * text as an argument, so it works without the real table.
 */
#include "engine/files/folder_browse.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/file_error.hpp"

namespace tessarin::engine::files {

namespace {

constexpr std::size_t max_folder_entries = 500;
constexpr std::size_t max_drives = 50;

// Compared without the leading slash, and only for a /dev/ source mounted directly below the root:
// "/data" is offered as a drive, "/home" is not.
constexpr std::array<std::string_view, 25> system_mounts = {
    "bin", "boot", "dev",  "efi", "etc",  "home", "lib",  "lib32", "lib64", "libx32", "lost+found", "media", "mnt",
    "nix", "opt",  "proc", "root", "run", "sbin", "snap", "srv",   "sys",   "tmp",    "usr",        "var"};

// The mount table's octal escapes ("\040" for a space), each one character.
std::string decode_mount_point(std::string_view text) {
  std::string out;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs three characters after the backslash; a shorter tail is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto a = text[i + 1], b = text[i + 2], c = text[i + 3];
      int value = -1;
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      if (octal(a) && octal(b) && octal(c)) value = (a - '0') * 64 + (b - '0') * 8 + (c - '0');
      else if (a == '+' && octal(b) && octal(c)) value = (b - '0') * 8 + (c - '0');
      // Three octal digits reach 511, so values above 255 are not decoded and their text is kept.
      if (value >= 0 && value <= 255) {
        // One character: its code point is the value.
        char32_t cp = static_cast<char32_t>(value);
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else {
          // Two UTF-8 bytes: "\351" is 233 and becomes 0xC3 0xA9.
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        // Moves to the last digit; the loop's own step then passes it.
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

Result<api::FolderListing> list_folder_entries(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == EACCES || errno == EPERM) return fail("Tessarin doesn't have access to this folder on the device.");
    return fail("could not read that folder: " + system_text(errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::pair<std::string, api::FolderEntry>> entries;
  while (auto* ent = ::readdir(dir)) {
    std::string_view raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    auto name = text::decode_lossy(raw);
    if (name.starts_with(".")) continue;
    api::FolderEntry e{name, false, false};
    struct stat st {};
    // Links are not followed, so a link to a folder is listed as a plain entry. When the look
    // fails the entry stays, with both flags false.
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      e.is_dir = true;
      struct stat git {};
      // Any .git counts, a file as well as a folder. The path uses the raw name, since the lossy
      // one may no longer match the name on disk.
      e.is_repo = ::stat((folder / std::string(raw) / ".git").c_str(), &git) == 0;
    }
    // The lower-cased name is stored beside the entry so that sorting doesn't compute it at each
    // comparison.
    entries.emplace_back(text::lower_full(name), std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  api::FolderListing out;
  out.path = text::decode_lossy(folder.native());
  // Judged before the cut: 500 entries are not truncated, 501 are.
  out.truncated = entries.size() > max_folder_entries;
  for (std::size_t i = 0; i < entries.size() && i < max_folder_entries; ++i)
    out.entries.push_back(std::move(entries[i].second));
  return out;
}

std::vector<api::Drive> drives_from_mounts(std::string_view mounts) {
  std::vector<api::Drive> drives;
  std::istringstream lines{std::string(mounts)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string source, point, type;
    fields >> source >> point >> type;
    if (source.empty() || point.empty()) continue;
    auto mount = decode_mount_point(point);
    // Mounts in these places are taken whatever their source, so a network share below /mnt/
    // appears too.
    bool media = mount.starts_with("/media/") || mount.starts_with("/run/media/") || mount.starts_with("/mnt/") ||
                 mount == "/mnt";
    bool device = false;
    // Other mounts must be one level deep: "/data" passes, "/data/x" and "/" do not.
    if (source.starts_with("/dev/") && type != "erofs" && type != "squashfs" && mount.size() > 1 &&
        mount.front() == '/' && mount.find('/', 1) == std::string::npos)
      device = std::find(system_mounts.begin(), system_mounts.end(), std::string_view(mount).substr(1)) ==
               system_mounts.end();
    if (!media && !device) continue;
    // A view into mount, used to name the drive by its last part: "/mnt/usb" becomes "usb". So
    // mount is copied below, not moved.
    std::string_view trimmed = mount;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    drives.push_back({name.empty() ? "Drive" : name, mount});
  }
  // The filter above doesn't let "/" through, so the root comes from here alone and is present
  // even for empty text.
  drives.push_back({"System", "/"});
  std::vector<api::Drive> unique;
  std::set<std::string> seen;
  // When a path is mounted more than once, its first line wins.
  for (auto& d : drives)
    if (seen.insert(d.path).second) unique.push_back(std::move(d));
  // With the root sorted first, the cut to max_drives cannot drop it.
  std::stable_sort(unique.begin(), unique.end(), [](const api::Drive& a, const api::Drive& b) {
    if ((a.path == "/") != (b.path == "/")) return a.path == "/";
    return text::lower_full(a.name) < text::lower_full(b.name);
  });
  if (unique.size() > max_drives) unique.resize(max_drives);
  return unique;
}

std::vector<api::Drive> list_drives() {
  // An unreadable table counts as empty, which leaves just the root.
  return drives_from_mounts(fs::read_file("/proc/mounts").value_or(std::string()));
}

}  // namespace tessarin::engine::files
