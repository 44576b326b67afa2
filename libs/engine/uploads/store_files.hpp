// File-system steps the upload store's writers share: the engine's "io: "
// errors, folder creation, and a temporary file in the store's "tmp" folder
// that becomes a stored file only once it is complete and flushed.
//
// Blocking calls; no shared state; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::engine::uploads {

// "io: " and the system's text of `err` ("No such file or directory (os
// error 2)"), keeping the code.
Error io_error(int err);
Error io_error(const Error& os);

// Creates `dir` and its missing parents (0777 less the umask).
Result<void> create_folders(const std::filesystem::path& dir);

// A file being written in `dir`: unnamed (O_TMPFILE) where the file system
// allows it, so a crash leaves nothing behind; otherwise a hidden name that
// is removed when the file is dropped unpublished.
class PendingFile {
public:
  // `unnamed` false: always a hidden name (cheaper to create where many
  // small files are written at once).
  static Result<PendingFile> create(const std::filesystem::path& dir, bool unnamed = true);
  PendingFile(PendingFile&&) noexcept = default;
  PendingFile& operator=(PendingFile&&) noexcept = default;
  ~PendingFile();

  int fd() const noexcept { return fd_.get(); }
  // Writes all of `bytes` at the end.
  Result<void> append(std::string_view bytes);
  // Flushes the file, then puts it at `target` (replacing a file there) and
  // flushes the target's folder.
  Result<void> publish(const std::filesystem::path& target);
  // Puts it at `target` (replacing a file there) without flushing: for
  // files that are worth nothing after a power loss. `target` must be on
  // the file system of the folder the file was created in.
  Result<void> place(const std::filesystem::path& target);

private:
  PendingFile() = default;
  std::filesystem::path dir_;
  std::string name_;  // empty while unnamed
  fs::UniqueFd fd_;
};

// A random name part for temporary files.
std::string random_suffix();

}  // namespace tessarin::engine::uploads
