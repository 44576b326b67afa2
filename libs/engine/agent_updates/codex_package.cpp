/*
 * Recognises a standalone Codex installation on disk, guards it with a lock file, checks an
 * unpacked release and makes a release the active one. Paths are resolved through their symbolic
 * links before they are compared, so the tests see where files really are. An installer takes
 * lock_codex_install first, then verify_codex_package on the folder, then activate_codex_release;
 * none of these checks that the lock is held. Functions that return an optional string give the
 * error text, and an empty optional means success.
 */
#include "engine/agent_updates/codex_package.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/read_file.hpp"
#include "base/fs/symlink_swap.hpp"
#include "base/json/codec.hpp"

namespace tessarin::engine::agent_updates {

namespace {

constexpr std::string_view metadata_mismatch = "Codex update package metadata did not match the requested release";

// Whether `inner` lies inside `outer`, by whole components.
bool within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  // Equal paths count as outside, because something of inner must remain. With outer /r/releases,
  // /r/releases/1 is inside, while /r/releases and /r/releases-old/1 are not.
  return i != inner.end();
}

// Exact matches, because verify_codex_package looks for these same names in the folder; a manifest
// that names other places would describe files that were never checked.
bool accepted_layout(const CodexPackageManifest& m) {
  return m.layout_version == 1 && m.variant == "codex" && m.entrypoint == "bin/codex" &&
         m.resources_dir == "codex-resources" && m.path_dir == "codex-path";
}

// Follows every symbolic link and fails for a path that does not exist, so a result also proves
// that the path was there. The reason stays in ec for the caller's message.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path, std::error_code& ec) {
  auto got = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return got;
}

}  // namespace

std::expected<CodexPackageManifest, std::string> read_codex_package_manifest(const std::filesystem::path& release) {
  auto text = fs::read_file(release / "codex-package.json");
  if (!text) return std::unexpected("could not read Codex package manifest: " + text.error().message());
  auto manifest = json::read<CodexPackageManifest>(std::string_view(*text));
  if (!manifest) return std::unexpected("Codex package manifest was invalid: " + manifest.error().message());
  return std::move(*manifest);
}

// Versions and targets become parts of folder names, so no separator may get through: 1.2.0-beta+3
// passes, while a/b stops at the slash.
bool is_safe_release_component(std::string_view text) {
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("+-._").find(c) != std::string_view::npos))
      return false;
  return true;
}

std::optional<StandaloneCodex> detect_standalone_codex(const std::filesystem::path& executable) {
  std::error_code ec;
  // A link to the program is followed first, so /r/current/bin/codex becomes
  // /r/releases/1.0-x/bin/codex. The parents are then peeled off one by one, which leaves /r as
  // the root.
  auto program = resolved(executable, ec);
  if (!program || program->filename() != "codex") return std::nullopt;
  const auto bin = program->parent_path();
  const auto release = bin.parent_path();
  const auto releases = release.parent_path();
  if (bin.filename() != "bin" || releases.filename() != "releases") return std::nullopt;
  const auto root = releases.parent_path();
  auto current = resolved(root / "current", ec);
  // The program of a release that is installed but no longer active is not recognised, because
  // current has to resolve to the same folder.
  if (!current || *current != release) return std::nullopt;
  auto manifest = read_codex_package_manifest(release);
  if (!manifest || manifest->layout_version != 1 || manifest->variant != "codex" ||
      manifest->entrypoint != "bin/codex" || !is_safe_release_component(manifest->version) ||
      !is_safe_release_component(manifest->target))
    return std::nullopt;
  return StandaloneCodex{.root = root, .target = manifest->target};
}

CodexInstallLock::~CodexInstallLock() {
  // flock belongs to the open file description, so unlocking releases it even if a duplicate of
  // the descriptor is still open somewhere. A moved-from lock has an empty descriptor and skips
  // this.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

std::expected<CodexInstallLock, std::string> lock_codex_install(const std::filesystem::path& root) {
  const auto path = root / "install.lock";
  // The file is created when missing and is not deleted on release; its existence says nothing,
  // only the lock on it counts.
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected("could not open Codex install lock: " + std::system_category().message(errno));
  int rc = 0;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. A call broken off by a signal says
  // nothing about the lock and is tried again.
  do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::string("another Codex installation is already in progress"));
    return std::unexpected("could not lock the Codex installation: " + std::system_category().message(errno));
  }
  return CodexInstallLock(std::move(fd));
}

std::optional<std::string> verify_codex_package(const std::filesystem::path& release, std::string_view version,
                                                std::string_view target) {
  auto manifest = read_codex_package_manifest(release);
  if (!manifest) return manifest.error();
  // The folder must state the version and target that were asked for, so a sound package of
  // another release is refused too.
  if (!accepted_layout(*manifest) || manifest->version != version || manifest->target != target)
    return std::string(metadata_mismatch);
  std::error_code ec;
  auto dir = resolved(release, ec);
  if (!dir) return "could not inspect Codex update package: " + ec.message();
  auto entry = resolved(release / "bin" / "codex", ec);
  if (!entry) return "Codex update package has no executable: " + ec.message();
  // Both paths are resolved, so a bin/codex that links to a file elsewhere is caught although its
  // name lies inside the release.
  if (!within(*dir, *entry) || !std::filesystem::is_regular_file(*entry, ec))
    return std::string("Codex update package entrypoint escaped the release directory");
  for (const char* name : {"codex-resources", "codex-path"}) {
    auto inside = resolved(release / name, ec);
    if (!inside) return "Codex update package is incomplete: " + ec.message();
    if (!within(*dir, *inside) || !std::filesystem::is_directory(*inside, ec))
      return std::string("Codex update package contains an unsafe resource path");
  }
  return std::nullopt;
}

std::optional<std::string> activate_codex_release(const std::filesystem::path& root, const std::filesystem::path& release,
                                                  std::string_view id) {
  std::error_code ec;
  auto real_root = resolved(root, ec);
  if (!real_root) return "could not inspect Codex installation: " + ec.message();
  auto real_release = resolved(release, ec);
  if (!real_release) return "could not inspect installed Codex release: " + ec.message();
  // releases is appended to the resolved root without being resolved itself. If it is a link to
  // another place, the resolved release does not start with this path and is refused.
  if (!within(*real_root / "releases", *real_release))
    return std::string("Codex release destination escaped the installation");
  // The temporary link sits in the root beside current, so it can be renamed over it, and the id
  // keeps attempts from meeting on one name. The link points at the resolved path of the release.
  auto swapped = fs::swap_symlink(root / "current", *real_release, root / fmt::format(".current.tessarin-{}", id));
  if (!swapped) {
    const auto step = swapped.error().step == fs::SymlinkSwapError::Step::create ? "could not stage Codex activation: "
                                                                                  : "could not activate Codex release: ";
    return step + swapped.error().error.message();
  }
  // The rename reaches the disk with the folder; a failure here changes nothing.
  if (fs::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) (void)::fsync(dir.get());
  return std::nullopt;
}

}  // namespace tessarin::engine::agent_updates
