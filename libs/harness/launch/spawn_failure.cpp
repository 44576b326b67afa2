/*
 * Turns a failed start into the error to report, looking at the working folder before trusting the
 * error code, because a folder found missing outranks `error` whatever its code.
 */
#include "harness/launch/spawn_failure.hpp"

#include <system_error>

namespace tessarin::harness::launch {

std::optional<HarnessError> missing_working_folder(const std::filesystem::path& cwd) {
  std::error_code ec;
  // `exists` must run before `ec` is read: a plain "not there" leaves `ec` clear, while a failed
  // lookup sets it and yields no error here.
  if (cwd.empty() || std::filesystem::exists(cwd, ec) || ec) return std::nullopt;
  return HarnessError::io(Error("working directory " + cwd.string() + " does not exist",
                                std::make_error_code(std::errc::no_such_file_or_directory)));
}

HarnessError spawn_failure(const Error& error, const std::filesystem::path& cwd, std::string missing_program) {
  if (auto missing = missing_working_folder(cwd)) return std::move(*missing);
  if (error.code() == std::errc::no_such_file_or_directory) return HarnessError::binary_not_found(std::move(missing_program));
  return HarnessError::io(error);
}

}  // namespace tessarin::harness::launch
