#include "remote/list_file.hpp"

namespace tessarin::remote {

RemoteError list_file_error(const std::filesystem::path& path, std::string text) {
  return RemoteError::io(path.string() + ": " + text, std::make_error_code(std::errc::invalid_argument));
}

}  // namespace tessarin::remote
