#include "engine/repos/state_file.hpp"

#include <string>
#include <system_error>

#include "base/log/log.hpp"

namespace tessarin::engine::repos {

void set_aside_unreadable(const std::filesystem::path& path, std::string_view target, std::string_view what,
                          const Error& error) {
  auto aside = path;
  aside += ".unreadable";
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  LOG_WARN(target, std::string(what) + " unreadable; set aside, using the defaults", {"path", path.string()},
           {"error", error.chain_text()}, {"aside", ec ? ec.message() : aside.string()});
}

Error io_error(const Error& os) { return Error::io(os.message(), os.code()); }

}  // namespace tessarin::engine::repos
