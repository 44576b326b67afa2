/*
 * Logs state files that could not be read and, through set_aside_unreadable, renames them first.
 */
#include "engine/repos/state_file.hpp"

#include <string>

#include "base/log/log.hpp"

namespace tessarin::engine::repos {

void log_set_aside(const std::filesystem::path& path, std::string_view target, std::string_view what,
                   const fs::SetAside& set_aside) {
  // Holds the new path or the rename's error; the log shows whichever it is, so a failed rename is
  // reported too.
  const auto& aside = set_aside.aside;
  LOG_WARN(target, std::string(what) + " unreadable; set aside, using the defaults", {"path", path.string()},
           {"error", set_aside.reason.chain_text()},
           {"aside", aside ? aside->string() : aside.error().code().message()});
}

void set_aside_unreadable(const std::filesystem::path& path, std::string_view target, std::string_view what,
                          const Error& error) {
  // The rename runs while the argument is built, so its outcome is known before the warning is
  // written.
  log_set_aside(path, target, what, fs::SetAside{error, false, fs::set_aside(path, ".unreadable")});
}

Error io_error(const Error& os) { return Error::io(os.message(), os.code()); }

}  // namespace tessarin::engine::repos
