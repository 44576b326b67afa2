#include "selection-owner/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/read_file.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"
#include "selection-owner/launch.hpp"

namespace tessarin::selection_owner {
namespace {

bool is_kept(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<void> sync_and_close(fs::UniqueFd& fd) {
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  if (::close(fd.release()) != 0) return fail(Error::last_os());
  return {};
}

Error invalid_data(std::string text) {
  return Error(ErrorKind::Io, std::move(text), std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

std::string sanitize_display(std::string_view display) {
  if (display.ends_with(".0")) display.remove_suffix(2);
  std::string out;
  out.reserve(display.size());
  for (std::size_t pos = 0; pos < display.size();) {
    const auto cp = text::code_point_at(display, pos);
    out.push_back(is_kept(cp.value) ? static_cast<char>(cp.value) : '_');
    pos += cp.size;
  }
  return out;
}

Result<std::string> record_file_name(std::string_view display, std::string_view nonce) {
  if (!is_valid_nonce(nonce)) return fail("the record nonce is not valid");
  return "owner-" + sanitize_display(display) + "-" + std::string(nonce) + ".json";
}

Result<void> write_record_atomically(const StateDir& dir, const std::string& name, std::string_view bytes) {
  const auto temp = dir.path / ("." + name + ".tmp");
  fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os());
  Result<void> result = fs::write_all(fd.get(), bytes);
  if (result) result = sync_and_close(fd);
  fd.reset();
  if (result && ::link(temp.c_str(), (dir.path / name).c_str()) != 0) result = fail(Error::last_os());
  ::unlink(temp.c_str());
  return result;
}

Result<void> write_owner_record(const StateDir& dir, std::string_view display, std::string_view nonce, std::uint32_t pid,
                                std::uint64_t start_ticks, std::uint32_t window) {
  auto name = record_file_name(display, nonce);
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto ready = ensure_private_state_dir(dir); !ready) return ready;
  const OwnerRecord record{sanitize_display(display), std::string(nonce), pid, start_ticks, window};
  return write_record_atomically(dir, *name, json::write(record));
}

void write_failure_record(const std::optional<StateDir>& dir, const std::optional<std::string>& display,
                          const std::optional<std::string>& nonce, std::string_view text) {
  if (!dir || !display || !nonce) return;
  auto name = record_file_name(*display, *nonce);
  if (!name) return;
  if (!ensure_private_state_dir(*dir)) return;
  const FailureRecord record{std::string(text), *nonce};
  (void)write_record_atomically(*dir, *name, json::write(record));
}

Result<OwnerRecord> read_owner_record(int dir_fd, const std::string& name, uid_t owner) {
  const auto not_owned = invalid_data("the clipboard owner record is not a regular file owned by this user");
  auto opened = fs::open_regular_beneath(dir_fd, name);
  if (!opened) {
    if (opened.error().kind == fs::RegularFailure::not_regular || opened.error().kind == fs::RegularFailure::outside)
      return fail(not_owned);
    return fail(std::move(opened.error().error));
  }
  if (opened->meta.st_uid != owner) return fail(not_owned);
  const auto too_large = invalid_data("the clipboard owner record exceeds the size limit");
  if (static_cast<std::uint64_t>(opened->meta.st_size) > record_size_limit) return fail(too_large);
  auto bytes = fs::read_up_to(opened->fd.get(), record_size_limit + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > record_size_limit) return fail(too_large);
  opened->fd.reset();
  return json::read<OwnerRecord>(std::string_view(*bytes));
}

void remove_own_record(const StateDir& dir, std::string_view display, std::string_view nonce) {
  auto name = record_file_name(display, nonce);
  if (!name) return;
  auto dir_fd = open_private_state_dir(dir);
  if (!dir_fd) return;
  auto record = read_owner_record(dir_fd->get(), *name, dir.owner);
  if (!record || record->nonce != nonce) return;
  // Opened again: the folder may have been swapped since it was read.
  auto again = open_private_state_dir(dir);
  if (!again) return;
  (void)::unlinkat(again->get(), name->c_str(), 0);
}

}  // namespace tessarin::selection_owner
