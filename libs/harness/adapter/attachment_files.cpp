#include "harness/adapter/attachment_files.hpp"

#include <optional>
#include <system_error>

namespace tessarin::harness {

namespace {

using Path = std::filesystem::path;

fs::RegularFileError outside(std::string text) {
  return fs::RegularFileError{fs::RegularFailure::outside, Error(std::move(text)), 0};
}

std::optional<Path> resolved(const Path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// The names of `path` below `folder`, joined by "/", when `path` lies
// strictly below it name by name; none otherwise.
std::optional<std::string> names_below(const Path& folder, const Path& path) {
  auto at = path.begin();
  for (const auto& name : folder.lexically_normal()) {
    if (name.empty()) continue;  // the trailing "/" of a folder
    if (at == path.end() || *at != name) return std::nullopt;
    ++at;
  }
  std::string rest;
  for (; at != path.end(); ++at) {
    if (!rest.empty()) rest.push_back('/');
    rest += at->string();
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

// The names of `path` below `folder` as given or as it resolves.
std::optional<std::string> below(const Path& folder, const Path& path) {
  if (!folder.is_absolute()) return std::nullopt;
  if (auto rest = names_below(folder, path)) return rest;
  if (auto real = resolved(folder)) return names_below(*real, path);
  return std::nullopt;
}

bool at_or_below(const Path& folder, const Path& path) {
  return below(folder, path) || folder.lexically_normal() == path.lexically_normal();
}

// `rest` beneath the folder the run was given, with no link followed. The
// names are taken as written: a "." or ".." among them is refused by the
// read beneath, never resolved.
fs::RegularResult<std::string> read_below(const Path& folder, const std::string& rest, std::size_t cap) {
  auto held = fs::open_folder(folder, fs::FolderAccess::resolve_only);
  if (!held) return std::unexpected(fs::RegularFileError{fs::RegularFailure::failed, std::move(held.error()), 0});
  return fs::read_regular_beneath(held->get(), rest, cap);
}

// Whether the run's folder serves attachments read beneath it: not "/",
// the home folder or a folder above it (compared resolved), as a chat
// there must not open the whole machine.
bool serves_attachments(const Path& folder, const Path& home) {
  if (!folder.is_absolute()) return false;
  const auto real = resolved(folder).value_or(folder.lexically_normal());
  if (real == real.root_path()) return false;
  return home.empty() || !at_or_below(real, resolved(home).value_or(home));
}

}  // namespace

fs::RegularResult<std::string> read_attachment(const doc::AttachmentReach& reach, std::string_view path,
                                               std::size_t cap) {
  const Path wanted{std::string(path)};
  if (!wanted.is_absolute()) return std::unexpected(outside("attachment path is not absolute"));
  for (const auto& folder : reach.store)
    if (auto rest = below(folder, wanted)) return read_below(folder, *rest, cap);
  // Read with no link followed, the names as written are where the file
  // is, so they alone tell the data folder. Of it only the store's files
  // are read, and a scratch chat's own (its folder lies there).
  const bool in_data = !reach.data_folder.empty() && at_or_below(reach.data_folder, wanted);
  const auto in_data_text = "attachment lies in the engine's data folder";
  if (serves_attachments(reach.run_folder, reach.home))
    if (auto rest = below(reach.run_folder, wanted)) {
      if (in_data && !below(reach.data_folder, reach.run_folder)) return std::unexpected(outside(in_data_text));
      return read_below(reach.run_folder, *rest, cap);
    }
  if (reach.by == doc::AttachedBy::Agent)
    return std::unexpected(outside("attachment lies in none of the run's folders"));
  // The person's own file, where it lies.
  if (in_data) return std::unexpected(outside(in_data_text));
  return read_below(wanted.root_path(), wanted.relative_path().string(), cap);
}

doc::AttachmentReach attached_by(doc::AttachmentReach reach, doc::AttachedBy by) {
  reach.by = by;
  return reach;
}

}  // namespace tessarin::harness
