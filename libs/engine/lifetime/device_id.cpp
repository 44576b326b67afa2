/*
 * Returns the stored id if the file has one, and otherwise makes a new one under an exclusive file
 * lock. The lock is held until the function returns, so a second creator finds the first one's id
 * when its turn comes. The file is still read again before and after publishing, which covers a
 * writer that does not take the lock.
 */
#include "engine/lifetime/device_id.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/text/unicode.hpp"
#include "engine/lifetime/private_dirs.hpp"
#include "engine/lifetime/settings.hpp"

namespace tessarin::engine {

namespace {

// The file's content; nullopt when missing; an I/O error otherwise.
Result<std::optional<std::string>> read_id_file(const std::filesystem::path& path) {
  auto text = fs::read_file_if_exists(path);
  // An error that carries no system code is reported as EIO, so the result is never an error with
  // code 0.
  if (!text) return fail(Error::io(Error::os(text.error().code() ? text.error().code().value() : EIO)));
  if (!*text) return std::optional<std::string>{};
  // Trimming makes a file of mere whitespace count as blank, and lets an id followed by a newline
  // match the bare id.
  return std::optional<std::string>(std::string(text::trim_ascii(**text)));
}

}  // namespace

Result<std::string> load_or_create_device_id(const std::filesystem::path& data_dir) {
  if (auto r = create_private_dirs(data_dir); !r) return std::unexpected(r.error());
  auto lock_path = data_dir / "device-id.lock";
  fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return fail(Error::io(Error::os(errno)));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::io(Error::os(errno)));
  }
  const auto path = data_dir / "device-id";
  auto existing = read_id_file(path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing && !(*existing)->empty()) return **existing;
  // Tells a blank file from a missing one: create-if-absent would not fill a file that is already
  // there.
  const bool was_blank = existing->has_value();

  auto id = random_uuid_v4();
  if (!id) return std::unexpected(id.error());
  if (was_blank) {
    auto again = read_id_file(path);
    if (!again) return std::unexpected(again.error());
    if (*again && !(*again)->empty()) return **again;
    if (*again) {
      // A blank file holds no identity: replace it whole.
      if (auto r = fs::write_file_atomic(path, *id); !r)
        return fail(Error::io(Error::os(r.error().code() ? r.error().code().value() : EIO)));
      return *id;
    }
  }
  // Also reached when a blank file vanished between the two reads.
  auto created = fs::create_file_if_absent(path, *id);
  if (!created) return fail(Error::io(Error::os(created.error().code() ? created.error().code().value() : EIO)));
  if (*created) return *id;
  // The file appeared in the meantime, so its id wins and the one generated here is discarded.
  auto winner = read_id_file(path);
  if (!winner) return std::unexpected(winner.error());
  if (*winner && !(*winner)->empty()) return **winner;
  return fail("invalid device identity " + path.string() + ": file is empty");
}

}  // namespace tessarin::engine
