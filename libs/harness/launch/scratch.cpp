#include "harness/launch/scratch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/env/environment.hpp"
#include "base/log/log.hpp"

namespace tessarin::harness::scratch {

constexpr std::string_view log_target = "tessarin_harness::scratch";

Result<std::filesystem::path> create_dir(std::string_view label, const env::Environment& env) {
  static std::atomic<std::uint64_t> counter{0};
  std::string safe;
  for (char c : label) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Each byte of a non-ASCII character is replaced, one "-" per character.
    if (keep) safe += c;
    else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) safe += '-';
  }
  const std::filesystem::path base = env.non_empty("TMPDIR").value_or("/tmp");
  for (;;) {
    auto n = counter.fetch_add(1);
    auto path = base / fmt::format("tessarin-{}-{}-{}", safe, ::getpid(), n);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST)
      return fail(Error::last_os().context(fmt::format("cannot create scratch folder {}", path.string())));
  }
}

void remove_dir(const std::filesystem::path& path, const rt::Clock& clock) {
  constexpr int attempts = 10;
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    if (attempt == attempts) {
      LOG_WARN(log_target, "could not remove adapter scratch directory", {"path", path.string()},
               {"error", ec.message()});
      return;
    }
    clock.sleep_blocking(std::chrono::milliseconds(50));
  }
}

}  // namespace tessarin::harness::scratch
