#include "engine/agent_accounts/sign_in/sign_in_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/log/log.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";
constexpr std::size_t zero_chunk = 4096;

// Best effort: a file that cannot be opened or written is left as it is.
void zero_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    static constexpr std::array<char, zero_chunk> zeros{};
    off_t at = 0;
    while (at < st.st_size) {
      const auto n = static_cast<std::size_t>(std::min<off_t>(st.st_size - at, zero_chunk));
      const auto written = ::pwrite(fd, zeros.data(), n, at);
      if (written <= 0) break;
      at += written;
    }
    (void)::fsync(fd);
  }
  ::close(fd);
}

}  // namespace

void remove_sign_in_home(const std::filesystem::path& home) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(
           home, std::filesystem::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind) && !it->is_symlink(kind)) zero_file(it->path());
  }
  std::error_code removal;
  std::filesystem::remove_all(home, removal);
  if (removal && removal != std::errc::no_such_file_or_directory)
    LOG_WARN(log_target, "could not remove a sign-in home", {"path", home.string()}, {"error", removal.message()});
}

}  // namespace tessarin::engine::agent_accounts
