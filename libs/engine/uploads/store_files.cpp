/*
 * Writes a file out of sight and gives it its final name as the last step: create, then append,
 * then publish or place. An empty name_ beside an open descriptor means the file has no name yet;
 * a set one is a hidden file in dir_ that the destructor unlinks.
 */
#include "engine/uploads/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/fs/private_folder.hpp"
#include "base/fs/write_all.hpp"

namespace tessarin::engine::uploads {

Error io_error(int err) { return Error::io(err); }

// An error that carries no system code is reported as EIO.
Error io_error(const Error& os) { return io_error(os.code() ? os.code().value() : EIO); }

Result<void> create_folders(const std::filesystem::path& dir) {
  if (auto made = fs::create_private_folders(dir); !made) return std::unexpected(io_error(made.error()));
  return {};
}

std::string random_suffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(12, 'a');
  // The array's size counts its closing zero, so one is taken off to draw from the 62 letters and
  // digits alone.
  for (auto& c : out) c = alphabet[gen() % (sizeof alphabet - 1)];
  return out;
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& dir, bool unnamed) {
  PendingFile file;
  file.dir_ = dir;
  if (unnamed) {
    file.fd_.reset(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file.fd_) return file;
    // These three codes can mean that unnamed files are not supported here, so the hidden name is
    // tried next; others, such as a full disk, are returned.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(io_error(errno));
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto name = ".tmp" + random_suffix();
    // O_EXCL refuses a name that exists, so another writer's temporary file is never opened; a
    // clash draws a new name, up to 16 times.
    file.fd_.reset(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.fd_) {
      file.name_ = std::move(name);
      return file;
    }
    if (errno != EEXIST) return std::unexpected(io_error(errno));
  }
  return std::unexpected(io_error(EEXIST));
}

PendingFile::~PendingFile() {
  if (fd_ && !name_.empty()) ::unlink((dir_ / name_).c_str());
}

Result<void> PendingFile::append(std::string_view bytes) {
  if (auto put = fs::write_all(fd_.get(), bytes); !put) return std::unexpected(io_error(put.error().code().value()));
  return {};
}

Result<void> PendingFile::place(const std::filesystem::path& target) {
  if (name_.empty()) {
    const auto proc = "/proc/self/fd/" + std::to_string(fd_.get());
    // A new name takes one link; an existing one is replaced by a rename.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      fd_.reset();
      return {};
    }
    // A link cannot replace an existing target, so the unnamed file first gets a hidden name in
    // dir_, which the rename below then moves over the target in one step.
    if (errno != EEXIST) return std::unexpected(io_error(errno));
    for (int attempt = 0; attempt < 16 && name_.empty(); ++attempt) {
      auto name = ".tmp" + random_suffix();
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (dir_ / name).c_str(), AT_SYMLINK_FOLLOW) == 0) name_ = name;
      else if (errno != EEXIST) return std::unexpected(io_error(errno));
    }
    if (name_.empty()) return std::unexpected(io_error(EEXIST));
  }
  if (::rename((dir_ / name_).c_str(), target.c_str()) != 0) return std::unexpected(io_error(errno));
  // Cleared only after the rename succeeded: on failure the destructor still removes the hidden
  // file.
  name_.clear();
  return {};
}

Result<void> PendingFile::publish(const std::filesystem::path& target) {
  // The bytes are flushed before the name appears, so a power loss cannot leave the target naming
  // unwritten data. Flushing the folder then makes the name last; if that fails, the error is
  // returned although the file already stands at the target.
  if (::fdatasync(fd_.get()) != 0) return std::unexpected(io_error(errno));
  if (auto r = place(target); !r) return r;
  fs::UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.get()) != 0) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace tessarin::engine::uploads
