/*
 * Renames a file by appending the suffix to its whole name, extension included: "a.json" with
 * ".unreadable" becomes "a.json.unreadable".
 */
#include "base/fs/state_file.hpp"

#include <string>
#include <system_error>

namespace tessarin::fs {

Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view suffix) {
  auto aside = path;
  aside += std::string(suffix);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return fail(Error::os(ec.value()));
  return aside;
}

}  // namespace tessarin::fs
