/*
 * Ties an `uploads` folder in the data directory to one account through a small JSON file beside
 * it. The deciding function looks at the folder first, then reads the owner file, and writes it
 * for the asking account when it is absent. From then on the recorded ids decide: the matching
 * account gets the path, another account gets an empty result. Failures stay apart from "none", so
 * an unreadable folder is not taken for a missing one.
 */
#include "engine/uploads/upload_roots.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"

namespace tessarin::engine::uploads {

Result<std::optional<LegacyUploadsOwner>> read_legacy_uploads_owner(const std::filesystem::path& path) {
  auto text = fs::read_file_if_exists(path);
  // An error that carries no system code is reported as EIO rather than as code 0, which would
  // read as success.
  if (!text) return fail(Error::io(Error::os(text.error().code() ? text.error().code().value() : EIO)));
  if (!*text) return std::optional<LegacyUploadsOwner>{};
  auto owner = json::read<LegacyUploadsOwner>(std::string_view(**text));
  if (!owner) return fail("invalid legacy uploads owner " + path.string() + ": " + owner.error().message());
  return std::optional<LegacyUploadsOwner>(std::move(*owner));
}

Result<std::optional<std::filesystem::path>> decide_legacy_uploads_root(const std::filesystem::path& data_dir,
                                                                        const LegacyUploadsOwner& account,
                                                                        api::WorkspaceScope scope) {
  using Root = std::optional<std::filesystem::path>;
  if (scope == api::WorkspaceScope::Local) return Root{};
  const auto uploads = data_dir / "uploads";
  struct stat st{};
  if (::stat(uploads.c_str(), &st) != 0) {
    // Only ENOENT counts as having no folder; a refused permission, for example, is passed on as
    // an error.
    if (errno == ENOENT) return Root{};
    return fail(Error::io(Error::os(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail("invalid legacy uploads cache " + uploads.string() + ": expected a directory");
  const auto owner_path = data_dir / "legacy-uploads-owner.json";
  auto owner = read_legacy_uploads_owner(owner_path);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) {
    auto bytes = json::write(account, json::Format::Pretty) + "\n";
    // Losing the race to another writer is no error: its owner is read below.
    if (auto r = fs::create_file_if_absent(owner_path, bytes); !r)
      return fail(Error::io(Error::os(r.error().code() ? r.error().code().value() : EIO)));
    owner = read_legacy_uploads_owner(owner_path);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return fail("local profile disappeared during creation");
  }
  // Both ids must match: an owner of o1/u1 gives account o1/u2 nothing.
  if ((*owner)->org_id == account.org_id && (*owner)->user_id == account.user_id) return Root(uploads);
  return Root{};
}

}  // namespace tessarin::engine::uploads
