#include "harness/launch/scratch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/env/environment.hpp"

namespace tessarin::harness::scratch {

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

}  // namespace tessarin::harness::scratch
