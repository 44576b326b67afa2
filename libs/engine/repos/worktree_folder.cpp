/*
 * Turns a folder path as typed into a canonical, existing folder that a file can be created in, or
 * an error. The text is trimmed and its leading "~" expanded, then the path is checked, created
 * with its parents and resolved. A short-lived probe file then tests writing for real, which
 * permission bits alone would not settle.
 */
#include "engine/repos/worktree_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::repos {

namespace {

// Compares whole components without ASCII case, so "/r/.GIT/x" matches and "/r/.github" does not.
bool has_git_component(const std::filesystem::path& p) {
  for (const auto& part : p)
    if (text::ascii_lower(part.native()) == ".git") return true;
  return false;
}

// A home folder in the form of a Windows absolute path ("C:\..." or a
// network share), "/" read as "\".
bool windows_form(std::string home) {
  for (auto& c : home)
    if (c == '/') c = '\\';
  if (home.size() >= 3 && std::isalpha(static_cast<unsigned char>(home[0])) && home[1] == ':' && home[2] == '\\')
    return true;
  if (!home.starts_with("\\\\")) return false;
  auto server_end = home.find('\\', 2);
  // The server name must not be empty and something must follow it: "\\srv\x" passes (5 > 2, 6 <
  // 7), "\\srv\" does not (6 < 6 fails).
  return server_end != std::string::npos && server_end > 2 && server_end + 1 < home.size();
}

// Only a bare "~" or "~" before a separator expands; "~bob/x" comes back unchanged and later fails
// the absolute path check.
std::string expand_tilde(std::string_view text, const std::string& home) {
  if (text == "~") return home;
  const bool slash = text.starts_with("~/");
  if (windows_form(home) && (slash || text.starts_with("~\\"))) {
    std::string base = home;
    for (auto& c : base)
      if (c == '/') c = '\\';
    while (!base.empty() && base.back() == '\\') base.pop_back();
    std::string rest(text.substr(2));
    for (auto& c : rest)
      if (c == '/') c = '\\';
    // Home "C:/Users/me/" and "~/a/b" give "C:\Users\me\a\b".
    return base + "\\" + rest;
  }
  if (!slash) return std::string(text);
  return home + (home.ends_with("/") ? "" : "/") + std::string(text.substr(2));
}

std::string probe_name() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string out = ".tessarin-write-check-";
  for (int i = 0; i < 6; ++i) out += alphabet[rng() % (sizeof alphabet - 1)];
  return out;
}

}  // namespace

Result<std::filesystem::path> prepare_worktree_folder(std::string_view typed, const std::filesystem::path& home) {
  auto text = expand_tilde(text::trim(typed), text::decode_lossy(home.native()));
  if (text.empty() || text.front() != '/') return fail("Choose an absolute folder path on the selected device");
  std::filesystem::path folder(text);
  if (has_git_component(folder)) return fail("Choose a folder outside Git's .git directory");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::io(ec.value()));
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(Error::io(ec.value()));
  // Checked again because a symlink may lead into a .git directory that the typed path did not
  // show.
  if (has_git_component(canonical)) return fail("Choose a folder outside Git's .git directory");
  for (;;) {
    auto probe = canonical / probe_name();
    // O_EXCL makes an existing file fail with EEXIST, so the unlink below removes only a file made
    // here.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another name
      return std::unexpected(Error::io(errno));
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return canonical;
  }
}

}  // namespace tessarin::engine::repos
