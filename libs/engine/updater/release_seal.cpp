/*
 * Hashes the staged program and ties a release folder to that hash through a small text file
 * beside it. staged_program_digest runs on a freshly unpacked folder and turns open failures into
 * messages about the archive; its result is what write_release_seal stores. check_release_seal
 * later hashes the program again and compares. Both hashing paths share digest_of, so a link or
 * special file is refused the same way before and after the move into place.
 */
#include "engine/updater/release_seal.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/unicode.hpp"
#include "engine/updater/staging.hpp"

namespace tessarin::engine::updater {

namespace {

// The program's digest, or the failure as open_regular_file typed it.
fs::RegularResult<std::string> digest_of(const std::filesystem::path& program) {
  auto opened = fs::open_regular_file(program);
  if (!opened) return std::unexpected(std::move(opened.error()));
  bytes::Sha256 digest;
  std::string chunk(1 << 16, '\0');
  for (;;) {
    const auto n = ::read(opened->fd.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; the loop reads again, and the
      // digest so far stays valid.
      if (errno == EINTR) continue;
      return std::unexpected(fs::RegularFileError{.kind = fs::RegularFailure::failed, .error = Error::os(errno)});
    }
    digest.update(chunk.data(), static_cast<std::size_t>(n));
  }
  return digest.hex();
}

}  // namespace

Result<std::string> staged_program_digest(const std::filesystem::path& program, std::string_view archive) {
  auto digest = digest_of(program);
  if (digest) return std::move(*digest);
  // The first three kinds describe what the tarball held; any other failure keeps its system error
  // and gains the path.
  switch (digest.error().kind) {
    case fs::RegularFailure::missing:
      return fail(fmt::format("tarball {} did not contain a {} binary", archive, program_name));
    case fs::RegularFailure::link:
      return fail(fmt::format("tarball {} holds {} as a symbolic link, not a program file; refusing it", archive,
                              program_name));
    case fs::RegularFailure::not_regular:
      return fail(fmt::format("tarball {} holds {} as a folder or special file, not a program file; refusing it",
                              archive, program_name));
    default:
      return fail(std::move(digest.error().error).context(fmt::format("reading {}", program.string())));
  }
}

Result<void> write_release_seal(const std::filesystem::path& folder, std::string_view digest) {
  // The trailing newline is harmless because check_release_seal trims the text before comparing.
  return fs::write_file_atomic(folder / seal_name, std::string(digest) + "\n");
}

Result<void> check_release_seal(const std::filesystem::path& folder) {
  const auto unverified = [&] {
    return fail(fmt::format("release folder {} was not staged and verified by this engine; refusing it "
                            "(remove the folder to stage it again)",
                            folder.string()));
  };
  // A seal is 64 hex digits and a newline, 65 bytes, well under the cap.
  auto seal = fs::read_regular_file(folder / seal_name, fs::RegularRead{.cap = 256});
  if (!seal) return unverified();
  auto digest = digest_of(folder / program_name);
  // An absent seal and an unreadable program give the same refusal; only a differing digest is
  // reported as a change.
  if (!digest) return unverified();
  if (text::trim(*seal) != *digest)
    return fail(fmt::format("release folder {} holds a {} that changed since it was verified; refusing it",
                            folder.string(), program_name));
  return {};
}

}  // namespace tessarin::engine::updater
