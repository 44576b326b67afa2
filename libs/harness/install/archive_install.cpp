/*
 * Installs a server archive by building the whole tree in a staging folder and then moving it to
 * the folder named after the install name and version. The steps depend on their order: download
 * and digest check, extraction, executable bits, marker, move. The marker is written last, so a
 * folder holding the right stamp went through each earlier step. `has_marker` is the one test of
 * "installed": it is asked before the lock, under it, after a failed move and for the final
 * result. Most failures before the move clear the staging folder, and a new attempt clears it
 * again before starting.
 */
#include "harness/install/archive_install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/fs/read_file.hpp"
#include "base/fs/write_all.hpp"
#include "base/http/errors.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "harness/install/adapter_install.hpp"

namespace tessarin::harness::archive_install {

constexpr std::string_view log_target = "tessarin_harness::adapter_install";

namespace {

// The error code overload keeps this from throwing on a file system error, and the code is dropped
// because callers are already returning another result or clearing leftovers. A path that does not
// exist counts as success.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

HarnessError install_error(std::string text) { return HarnessError::adapter_install(std::move(text)); }

// Streams the body into the file and the digest, enforcing the size cap.
struct Download {
  std::filesystem::path path;
  std::ofstream file;
  // Ties the context to its OpenSSL free function. `EVP_MD_CTX_new` can return null, which
  // `download` checks before the first use.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::uint64_t total = 0;
};

// The announced length is checked before anything is written; the file is
// created once it passed.
Result<void> on_head(Download& d, const http::ResponseHead& head) {
  // A response without a length passes here, so the running total in `on_piece` has to enforce the
  // same limit. A length of exactly `max_archive_bytes` is still accepted.
  if (head.content_length && *head.content_length > max_archive_bytes)
    return fail(fmt::format("server reported an archive larger than the {} MiB limit", max_archive_bytes >> 20));
  d.file.open(d.path, std::ios::binary | std::ios::trunc);
  if (!d.file) return fail(Error::last_os().message());
  return {};
}

Result<void> on_piece(Download& d, std::string_view piece) {
  // The addition saturates: an unsigned sum that wraps comes out smaller than the old total and is
  // replaced by the largest value, which the next check then refuses.
  d.total = d.total + piece.size() < d.total ? UINT64_MAX : d.total + piece.size();
  if (d.total > max_archive_bytes)
    return fail(fmt::format("archive exceeded the {} MiB limit", max_archive_bytes >> 20));
  // The digest and the file take the same bytes in the same order, after the size check, so a
  // piece that crosses the limit reaches neither.
  EVP_DigestUpdate(d.digest.get(), piece.data(), piece.size());
  d.file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  if (!d.file) return fail(Error::last_os().message());
  return {};
}

// The download itself; the error text is the detail of the caller's message.
rt::Awaitable<Result<void>> download(http::Client& client, std::string url, std::filesystem::path file,
                                     std::string expected_sha512) {
  // Both callbacks below capture this shared pointer, so the state lives as long as either of them
  // does, even if the client keeps the request beyond this coroutine's own use of it.
  auto d = std::make_shared<Download>();
  d->path = std::move(file);
  if (!d->digest) co_return fail("the digest could not be set up");
  EVP_DigestInit_ex(d->digest.get(), EVP_sha512(), nullptr);
  http::Request request;
  request.url = std::move(url);
  request.fail_on_error_status = true;
  request.connect_timeout = std::chrono::seconds(30);
  // There is no limit on the total time, since a large archive on a slow line may take long; the
  // stall limit ends a transfer that stops moving.
  request.timeout = std::nullopt;
  request.stall_limit = max_body_stall;
  request.on_head = [d](const http::ResponseHead& head) { return on_head(*d, head); };
  request.sink = [d](std::string_view piece) { return on_piece(*d, piece); };
  auto fetched = co_await client.request(std::move(request));
  // The stream buffers its writes, so it is closed here, before the caller opens the same path for
  // extraction.
  d->file.close();
  if (!fetched) {
    if (http::is_failure(fetched.error(), http::Failure::stalled))
      co_return fail(fmt::format("no data for {}s — check your network", max_body_stall.count()));
    co_return std::unexpected(std::move(fetched.error()));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(d->digest.get(), out.data(), &size);
  std::string hex;
  // Two lowercase digits per byte, with the leading zero kept: 0x0a becomes "0a". SHA-512 yields
  // 64 bytes and so 128 digits. The comparison is exact, which means a pinned digest in uppercase
  // would not match.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", out[i]);
  if (hex != expected_sha512)
    co_return fail(fmt::format("SHA-512 mismatch (expected {}, got {})", expected_sha512, hex));
  co_return Result<void>{};
}

}  // namespace

std::optional<std::filesystem::path> has_marker(const std::string& install_name, const std::string& version,
                                   const std::string& executable, const std::string& stamp,
                                   const env::Environment& env) {
  auto dir = adapter_install::adapter_path(install_name, version, env);
  if (!dir) return std::nullopt;
  auto content = tessarin::fs::read_file(*dir / adapter_install::marker_name);
  // The file's content is trimmed because the marker is written with a newline after the stamp.
  // The stamp itself is compared as given, so one with surrounding whitespace would never match.
  if (!content || text::trim(*content) != stamp) return std::nullopt;
  auto exe = *dir / executable;
  std::error_code ec;
  // A matching marker is not enough: if the executable has since been deleted, the answer is "not
  // installed" and `install_archive` builds the folder again.
  if (!std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

std::optional<std::filesystem::path> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Windows-style splitting: both separators, with a leading drive, UNC,
  // verbatim or device prefix as one component.
  std::size_t pos = 0;
  bool verbatim = false;
  if (name.starts_with("\\\\?\\")) {
    verbatim = true;
    pos = 4;
    auto end = name.find('\\', pos);
    pos = end == std::string_view::npos ? name.size() : end;
  } else if (name.starts_with("\\\\.\\")) {
    pos = 4;
    auto end = name.find_first_of("/\\", pos);
    pos = end == std::string_view::npos ? name.size() : end;
  } else if (name.starts_with("\\\\") || name.starts_with("//")) {
    // \\server\share
    auto server_end = name.find_first_of("/\\", 2);
    if (server_end != std::string_view::npos) {
      auto share_end = name.find_first_of("/\\", server_end + 1);
      pos = share_end == std::string_view::npos ? name.size() : share_end;
    } else {
      pos = name.size();
    }
  } else if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    pos = 2;
  }
  std::filesystem::path result;
  std::vector<std::string> parts;
  std::size_t depth = 0;
  auto is_sep = [&](char c) { return c == '\\' || (!verbatim && c == '/'); };
  while (pos < name.size()) {
    while (pos < name.size() && is_sep(name[pos])) ++pos;
    auto start = pos;
    while (pos < name.size() && !is_sep(name[pos])) ++pos;
    auto part = name.substr(start, pos - start);
    if (part.empty() || part == ".") continue;
    // A parent step cancels the part before it, and one with nothing left to cancel is refused.
    // "a/../b" gives "b"; "a/../../b" is at depth 0 on its second ".." and yields nullopt.
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
      parts.pop_back();
      continue;
    }
    ++depth;
    parts.emplace_back(part);
  }
  for (auto& p : parts) result /= p;
  return result;
}

HarnessResult<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination, const std::filesystem::path& protected_path) {
  int error = 0;
  // Opened just to learn whether the file can be read: a missing or unreadable archive is then
  // reported as an I/O error with its system code, not as an invalid ZIP.
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return harness_fail(HarnessError::io(Error::last_os()));
  ::close(fd);
  // The archive is only read, so `zip_discard` is the fitting release: it closes the handle
  // without trying to write anything back. The handle is declared outside the loop and so outlives
  // each `entry` opened from it.
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error),
                                                      &zip_discard);
  if (!zip) {
    // With no handle to ask, the text has to be built from the bare error code. It is copied into
    // a string before `zip_error_fini` releases the error's storage.
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return harness_fail(install_error("invalid zip archive: " + text));
  }
  auto count = static_cast<std::uint64_t>(zip_get_num_entries(zip.get(), 0));
  if (count > max_entries)
    return harness_fail(install_error(fmt::format("archive has {} entries, exceeding the {} entry limit", count, max_entries)));
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), i, 0, &st) != 0)
      return harness_fail(install_error(fmt::format("could not read archive entry {}: {}", i, zip_strerror(zip.get()))));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(zip.get(), i, 0), &zip_fclose);
    if (!entry)
      return harness_fail(install_error(fmt::format("could not read archive entry {}: {}", i, zip_strerror(zip.get()))));
    std::uint64_t declared = st.size;
    // Tested before adding, because a wrapped sum would look small and pass the limit below. The
    // sum runs over all entries, so many small files count as much as one large one.
    if (sum + declared < sum) return harness_fail(install_error("archive's extracted size overflows its limit"));
    sum += declared;
    if (sum > max_extracted_bytes)
      return harness_fail(install_error(fmt::format("archive expands beyond the {} MiB limit", max_extracted_bytes >> 20)));
    std::string name = st.name ? st.name : "";
    auto relative = safe_entry_path(name);
    if (!relative) return harness_fail(install_error("archive contains an unsafe entry path"));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), i, 0, &opsys, &attributes) == 0) {
      // The upper 16 bits hold the Unix mode when the archive was made with one. A symbolic link
      // with mode 0120777 has type 0120000 and is refused; 0100644 is a regular file and 0040755 a
      // folder. A mode without type bits passes, as archives from other systems may carry none.
      auto mode = attributes >> 16;
      auto type = mode & 0170000;
      if (mode != 0 && type != 0 && type != 0100000 && type != 0040000)
        return harness_fail(install_error(fmt::format("archive entry {} is a link or special file", relative->string())));
    }
    auto target = destination / *relative;
    // The download lies inside the destination and is being read during this loop, so an entry
    // named "download.zip" would truncate the archive under the reader. Both sides are normalized
    // to compare the same spelling.
    if (target.lexically_normal() == protected_path.lexically_normal())
      return harness_fail(install_error("archive attempts to overwrite its download file"));
    std::error_code ec;
    // A trailing separator marks a folder entry, which has no data to write. The test uses the raw
    // name because `safe_entry_path` drops trailing separators.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
      std::filesystem::create_directories(target, ec);
      if (ec) return harness_fail(HarnessError::io(Error::os(ec.value())));
      continue;
    }
    // An archive may list "bin/tool" without an entry for "bin", so the parents are made for each
    // file.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return harness_fail(HarnessError::io(Error::os(ec.value())));
    // A repeated name truncates and rewrites the earlier file. The archive's own permission bits
    // are not applied; `make_files_executable` sets them later for the top folder.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return harness_fail(HarnessError::io(Error::last_os()));
    // Closes the descriptor at the end of each round and on the early returns in the copy loop.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{out};
    std::array<char, 8192> buffer{};
    std::uint64_t written = 0;
    for (;;) {
      auto got = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (got < 0) return harness_fail(HarnessError::io(Error(zip_file_strerror(entry.get()), std::make_error_code(std::errc::io_error))));
      if (got == 0) break;
      if (auto put = fs::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))); !put)
        return harness_fail(HarnessError::io(std::move(put.error())));
      written += static_cast<std::uint64_t>(got);
    }
    // The size limit was charged with the declared size, so an entry whose data turns out longer
    // or shorter fails the whole extraction.
    if (written != declared)
      return harness_fail(install_error(fmt::format("archive entry {} extracted {} bytes but declared {}",
                                                    target.string(), written, declared)));
  }
  return {};
}

// Covers the direct children of `folder` and does not descend. Existing bits are kept and 0755 is
// added, so 0644 and 0600 both become 0755.
Result<void> make_files_executable(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(Error::os(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::os(ec.value()));
    struct stat st {};
    // `lstat` looks at the entry itself, so a link is skipped as not regular and `chmod` never
    // follows it to a target elsewhere.
    if (::lstat(it->path().c_str(), &st) != 0) return fail(Error::last_os());
    if (!S_ISREG(st.st_mode)) continue;
    if (::chmod(it->path().c_str(), (st.st_mode & 07777) | 0755) != 0) return fail(Error::last_os());
  }
  // A failed increment turns the iterator into the end iterator and the loop simply stops; this
  // check tells that apart from a completed listing.
  if (ec) return fail(Error::os(ec.value()));
  return {};
}

rt::Awaitable<HarnessResult<std::filesystem::path>> install_archive(ServerArchive archive, http::Client& http,
                                                       env::Environment env) {
  if (auto found = has_marker(archive.install_name, archive.version, archive.executable, archive.stamp, env))
    co_return *found;
  // Held until the coroutine finishes, so two calls in this process never work in the same staging
  // folder at once.
  auto guard = co_await adapter_install::install_lock().lock();
  // Asked again because another call may have completed this very install while this one waited
  // for the lock.
  if (auto found = has_marker(archive.install_name, archive.version, archive.executable, archive.stamp, env))
    co_return *found;

  // An archive is code the engine will run: never install one whose digest
  // is not pinned.
  if (!archive.sha512 || archive.sha512->empty())
    co_return harness_fail(install_error(fmt::format(
        "the {} ACP server archive ({}) has no pinned SHA-512 digest; refusing to install it", archive.display_name,
        archive.url)));
  auto adapters = adapter_install::adapters_dir(env);
  if (!adapters) co_return harness_fail(install_error("cannot locate an adapters directory (HOME is unset)"));
  auto install = *adapters / archive.install_name / archive.version;
  auto staging = adapter_install::staging_dir(*adapters, archive.install_name, archive.version);
  // An interrupted attempt may have left files here, and they would otherwise be moved into place
  // with the new ones.
  remove_quietly(staging);
  std::error_code ec;
  std::filesystem::create_directories(staging, ec);
  if (ec) co_return harness_fail(HarnessError::io(Error::os(ec.value())));
  LOG_INFO(log_target, fmt::format("installing {} ACP server", archive.display_name),
           {"url", archive.url}, {"dir", staging.string()});

  auto file = staging / "download.zip";
  auto fetched = co_await download(http, archive.url, file, *archive.sha512);
  if (!fetched) {
    remove_quietly(staging);
    co_return harness_fail(install_error(fmt::format("download of the {} ACP server ({}) failed: {}",
                                                     archive.display_name, archive.url, fetched.error().message())));
  }
  // The paths are captured by value, so the task on the blocking pool does not refer to this
  // coroutine's locals.
  auto unpack = [file, staging] { return extract_zip(file, staging, file); };
  auto extracted = co_await rt::run_blocking(std::move(unpack));
  // Two results are nested: the outer one says whether the task ran at all, the inner one whether
  // the extraction succeeded.
  if (!extracted) {
    remove_quietly(staging);
    co_return harness_fail(install_error("archive extraction task failed: " + extracted.error().chain_text()));
  }
  if (!*extracted) {
    remove_quietly(staging);
    co_return harness_fail(std::move(extracted->error()));
  }
  // Removed before the move so that the archive does not become part of the installed folder.
  std::filesystem::remove(file, ec);
  if (!std::filesystem::is_regular_file(staging / archive.executable, ec)) {
    remove_quietly(staging);
    co_return harness_fail(install_error(
        fmt::format("the {} archive ({}) has no {}", archive.display_name, archive.url, archive.executable)));
  }
  if (auto made = make_files_executable(staging); !made) {
    remove_quietly(staging);
    co_return harness_fail(HarnessError::io(made.error()));
  }
  {
    // The inner scope closes the marker before the folder is moved.
    std::ofstream marker(staging / adapter_install::marker_name, std::ios::binary | std::ios::trunc);
    marker << archive.stamp << '\n';
    if (!marker) co_return harness_fail(HarnessError::io(Error::last_os()));
  }
  std::filesystem::create_directories(install.parent_path(), ec);
  if (ec) co_return harness_fail(HarnessError::io(Error::os(ec.value())));
  // The move can fail because the target already exists. If that folder carries the right marker,
  // it is kept and the staging copy dropped; otherwise it is cleared and the move tried once more.
  // The lock covers this process alone, so another one may have installed the same version
  // meanwhile.
  if (!adapter_install::move_into_place(staging, install)) {
    if (has_marker(archive.install_name, archive.version, archive.executable, archive.stamp, env)) {
      remove_quietly(staging);
    } else {
      remove_quietly(install);
      if (auto moved = adapter_install::move_into_place(staging, install); !moved)
        co_return harness_fail(HarnessError::io(moved.error()));
    }
  }
  // The returned path comes from reading the final folder back, so success means the next call
  // will find the install as well.
  if (auto found = has_marker(archive.install_name, archive.version, archive.executable, archive.stamp, env))
    co_return *found;
  co_return harness_fail(install_error(fmt::format("install of the {} ACP server {} finished but {} did not resolve",
                                                   archive.display_name, archive.version, archive.executable)));
}

}  // namespace tessarin::harness::archive_install
