#include "engine/agent_accounts/sign_in/sign_in_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/fs/read_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/log/log.hpp"
#include "engine/agent_accounts/slot_store.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";
constexpr std::size_t zero_chunk = 4096;

// O_NOFOLLOW: a link swapped in for the file after the walk saw it is not
// followed either.
void zero_file(const std::filesystem::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  static constexpr std::array<char, zero_chunk> zeros{};
  for (off_t at = 0; at < st.st_size; at += zero_chunk) {
    const auto n = static_cast<std::size_t>(std::min<off_t>(st.st_size - at, zero_chunk));
    if (!fs::write_all_at(fd.get(), std::string_view(zeros.data(), n), static_cast<std::uint64_t>(at))) return;
  }
  (void)::fsync(fd.get());
}

void zero_files_under(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code kind_error;
    const auto status = entry.symlink_status(kind_error);
    if (kind_error) continue;
    if (std::filesystem::is_regular_file(status)) zero_file(entry.path());
    else if (std::filesystem::is_directory(status)) zero_files_under(entry.path());
  }
}

}  // namespace

std::optional<std::filesystem::path> record_browser(const std::filesystem::path& accounts_dir) {
  const auto path = accounts_dir / ".record-browser";
  if (auto text = fs::read_file(path); text && *text == record_browser_script) return path;
  if (!write_atomic(path, record_browser_script, false)) return std::nullopt;
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0755), ec);
  if (ec) return std::nullopt;
  return path;
}

void remove_sign_in_home(const std::filesystem::path& home) {
  zero_files_under(home);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    LOG_WARN(log_target, "could not remove a sign-in home", {"path", home.string()}, {"error", ec.message()});
}

}  // namespace tessarin::engine::agent_accounts
