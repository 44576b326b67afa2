#include "base/fs/atomic_write.hpp"

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/fs/private_folder.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::fs {
namespace {

constexpr std::string_view save_prefix = ".tessarin-save-";
constexpr std::string_view save_suffix = ".tmp";

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// A fresh random (version 4) UUID, lowercase and hyphenated.
Result<std::string> random_uuid() {
  try {
    return boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const boost::uuids::entropy_error& e) {
    return fail(Error::os(e.errcode()));
  }
}

// The target without a trailing separator ("a/b/" names the file "a/b"),
// split into its folder ("." when it has none) and its file name.
struct TargetParts {
  std::filesystem::path folder;
  std::filesystem::path name;
};

TargetParts split_target(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  std::filesystem::path folder = p.has_relative_path() ? p.parent_path() : p;
  if (folder.empty()) folder = ".";
  return {std::move(folder), p.has_relative_path() ? p.filename() : std::filesystem::path()};
}

// A name for a temporary file of the caller's: one name in the target's folder.
bool is_bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<void> sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

// Makes the folder's entries (the rename) durable. A folder that cannot be
// opened for reading, or a file system that cannot flush folders (EINVAL),
// leaves the rename as it is: there is nothing more this process can do.
Result<void> sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  auto synced = sync(fd.get());
  if (!synced && synced.error().code() == std::errc::invalid_argument) return {};
  return synced;
}

// How a writer makes its temporary file.
enum class TempCreate {
  exclusive,  // O_EXCL: an existing file of that name is someone else's
  reused,     // O_TRUNC: a file left by a killed writer of this target is emptied
  pattern,    // mkostemp: the trailing "XXXXXX" of the name becomes random letters
};

std::unexpected<ReplaceError> step_failed(ReplaceStep step, const std::filesystem::path& temp, Error error) {
  return std::unexpected(ReplaceError{step, temp, std::move(error)});
}

// Creates `temp` with `mode`, fills it and, when `flushed`, flushes and
// closes it, then renames it over `target`; an unflushed file stays open for
// the caller. On a failure the temporary file (once created) is removed and
// the first error returned, with the step it failed at and the temporary
// file's path (with a pattern's letters filled in).
std::expected<UniqueFd, ReplaceError> place_through(std::filesystem::path temp, const std::filesystem::path& target,
                                                    std::span<const std::byte> bytes, mode_t mode, bool exact_mode,
                                                    TempCreate create, bool flushed) {
  UniqueFd fd;
  if (create == TempCreate::pattern) {
    std::string name = temp.native();
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    temp = std::move(name);
  } else {
    const int how = create == TempCreate::exclusive ? O_EXCL : O_TRUNC;
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | how | O_CLOEXEC, mode));
  }
  if (!fd) return step_failed(ReplaceStep::create, temp, Error::last_os());

  auto failed = [&](ReplaceStep step, Error error) {
    fd.reset();
    ::unlink(temp.c_str());
    return step_failed(step, temp, std::move(error));
  };
  // The umask can only narrow the creation mode; put back what was asked.
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) return failed(ReplaceStep::mode, Error::last_os());
  if (auto r = write_all(fd.get(), as_text(bytes)); !r) return failed(ReplaceStep::write, std::move(r.error()));
  if (flushed) {
    if (auto r = sync(fd.get()); !r) return failed(ReplaceStep::flush, std::move(r.error()));
    if (::close(fd.release()) != 0) return failed(ReplaceStep::flush, Error::last_os());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(ReplaceStep::rename, Error::last_os());
  return fd;
}

// Steps shared by the flushing writers: place_through, then flush `folder`
// when asked.
std::expected<void, ReplaceError> replace_through(const std::filesystem::path& temp, const std::filesystem::path& target,
                                                  const std::filesystem::path& folder, std::span<const std::byte> bytes,
                                                  mode_t mode, bool exact_mode, TempCreate create,
                                                  bool flush_folder) {
  auto placed = place_through(temp, target, bytes, mode, exact_mode, create, true);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (!flush_folder) return {};
  if (auto r = sync_folder(folder); !r) return step_failed(ReplaceStep::flush_folder, temp, std::move(r.error()));
  return {};
}

Result<void> plain(std::expected<void, ReplaceError> replaced) {
  if (!replaced) return fail(std::move(replaced.error().error));
  return {};
}

// ".<name>.tmp-<pid>-<uuid>" in `folder`, the temporary file of the engine's
// own writers.
Result<std::filesystem::path> engine_temp_path(const std::filesystem::path& folder, const std::filesystem::path& name) {
  auto uuid = random_uuid();
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  const std::string& name_text = name.native();
  const bool usable_name = !name_text.empty() && name_text != "." && name_text != ".." && text::is_valid_utf8(name_text);
  const std::string temp_name =
      "." + (usable_name ? name_text : std::string("file")) + ".tmp-" + std::to_string(::getpid()) + "-" + *uuid;
  return folder / temp_name;
}

namespace {

// The writer's pid of a name engine_temp_path makes; none for another name.
std::optional<pid_t> temporary_owner(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const auto tmp = name.rfind(".tmp-");
  if (tmp == std::string_view::npos || tmp == 0) return std::nullopt;
  auto rest = name.substr(tmp + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc{} || end != rest.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

// write_file_atomic: creates the target's folders, then replaces the target
// through `temp` (a bare name in its folder), or the usual engine temporary
// file without one.
// The target's folder, created with its missing ancestors, and the
// temporary file to write beside the target: `temp` (a bare name) or the
// usual engine temporary file without one.
struct EngineTemp {
  std::filesystem::path folder;
  std::filesystem::path temp;
};
Result<EngineTemp> prepare_engine_file(const std::filesystem::path& path, const TempName* temp) {
  auto [folder, name] = split_target(path);
  // The engine's own files: their folders are the user's alone too.
  if (auto made = create_private_folders(folder); !made) return std::unexpected(std::move(made.error()));
  if (temp) return EngineTemp{folder, folder / temp->name};
  auto engine_temp = engine_temp_path(folder, name);
  if (!engine_temp) return std::unexpected(std::move(engine_temp.error()));
  return EngineTemp{std::move(folder), std::move(*engine_temp)};
}

Result<void> write_engine_file(const std::filesystem::path& path, std::span<const std::byte> bytes, const TempName* temp) {
  auto prepared = prepare_engine_file(path, temp);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return plain(replace_through(prepared->temp, path, prepared->folder, bytes, 0600, true, TempCreate::exclusive, true));
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  return write_engine_file(path, bytes, nullptr);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomic(path, as_bytes(bytes));
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes, const TempName& temp) {
  if (!is_bare_name(temp.name)) return fail("invalid temporary file name");
  return write_engine_file(path, bytes, &temp);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const TempName& temp) {
  return write_file_atomic(path, as_bytes(bytes), temp);
}

Result<void> PlacedFile::flush() {
  if (!file_) return {};
  auto synced = sync(file_.get());
  file_.reset();
  if (!synced) return synced;
  return sync_folder(folder_);
}

bool PlacedFile::stands_at(const std::filesystem::path& path) const {
  struct stat held {};
  struct stat named {};
  if (!file_ || ::fstat(file_.get(), &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<PlacedFile> write_file_placed(const std::filesystem::path& path, std::string_view bytes) {
  auto prepared = prepare_engine_file(path, nullptr);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto placed = place_through(prepared->temp, path, as_bytes(bytes), 0600, true, TempCreate::exclusive, false);
  if (!placed) return fail(std::move(placed.error().error));
  return PlacedFile(std::move(*placed), std::move(prepared->folder));
}

Result<bool> create_file_if_absent(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  const auto [folder, name] = split_target(path);
  auto temp = engine_temp_path(folder, name);
  if (!temp) return std::unexpected(std::move(temp.error()));

  UniqueFd fd(::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os());
  auto written = [&]() -> Result<void> {
    if (auto r = write_all(fd.get(), as_text(bytes)); !r) return r;
    return sync(fd.get());
  }();
  fd.reset();
  if (!written) {
    ::unlink(temp->c_str());
    return std::unexpected(std::move(written.error()));
  }
  // link() never replaces an existing name, so a file already there wins.
  const int linked = ::link(temp->c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp->c_str());
  if (linked == 0) return true;
  if (link_errno == EEXIST) return false;
  return fail(Error::os(link_errno));
}

Result<bool> create_file_if_absent(const std::filesystem::path& path, std::string_view bytes) {
  return create_file_if_absent(path, as_bytes(bytes));
}

Result<void> save_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  if (!path.has_relative_path()) return fail("no parent folder");
  const auto [folder, name] = split_target(path);
  auto uuid = random_uuid();
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  const std::string temp_name = std::string(save_prefix) + *uuid + std::string(save_suffix);
  return plain(replace_through(folder / temp_name, path, folder, bytes, 0666, false, TempCreate::exclusive, true));
}

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                               const ReplaceOptions& how) {
  const auto folder = split_target(path).folder;
  if (!is_bare_name(how.temp_name))
    return step_failed(ReplaceStep::create, folder / how.temp_name, Error("invalid temporary file name"));
  const bool pattern = how.temp_name.ends_with("XXXXXX");
  const TempCreate create = pattern ? TempCreate::pattern : how.reuse_temp ? TempCreate::reused : TempCreate::exclusive;
  // A pattern's file is made 0600 by mkostemp: its mode is always set afterwards.
  const bool exact_mode = pattern || !how.umask_applies;
  return replace_through(folder / how.temp_name, path, folder, as_bytes(bytes), how.mode, exact_mode, create,
                         how.flush_folder);
}

Result<void> save_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return save_file_atomically(path, as_bytes(bytes));
}

bool is_temp_save_file(std::string_view path_text) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view last;
  std::size_t end = path_text.size();
  while (end > 0) {
    const auto slash = path_text.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto component = path_text.substr(start, end - start);
    if (!component.empty() && component != ".") {
      last = component;
      break;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return last.starts_with(save_prefix) && last.ends_with(save_suffix);
}

bool is_save_temp_name(std::string_view name) {
  if (!name.starts_with(save_prefix) || !name.ends_with(save_suffix)) return false;
  const auto uuid = name.substr(save_prefix.size(), name.size() - save_prefix.size() - save_suffix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The version, then the variant.
  return uuid[14] == '4' && (uuid[19] == '8' || uuid[19] == '9' || uuid[19] == 'a' || uuid[19] == 'b');
}

std::size_t remove_left_temporaries(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code listing;
  for (const auto& entry : std::filesystem::directory_iterator(folder, listing)) {
    const auto owner = temporary_owner(entry.path().filename().native());
    if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno == EPERM) continue;
    std::error_code gone;
    if (std::filesystem::remove(entry.path(), gone) && !gone) ++removed;
  }
  return removed;
}

}  // namespace tessarin::fs
