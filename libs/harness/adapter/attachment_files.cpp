#include "harness/adapter/attachment_files.hpp"

#include <optional>
#include <system_error>

namespace tessarin::harness {

namespace {

fs::RegularFileError outside(std::string text) {
  return fs::RegularFileError{fs::RegularFailure::outside, Error(std::move(text)), 0};
}

// The names of `path` below `folder`, joined by "/", when `path` lies
// strictly below it name by name; none otherwise.
std::optional<std::string> names_below(const std::filesystem::path& folder, const std::filesystem::path& path) {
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

}  // namespace

fs::RegularResult<std::string> read_attachment_beneath(const std::vector<std::filesystem::path>& folders,
                                                       std::string_view path, std::size_t cap) {
  const std::filesystem::path wanted{std::string(path)};
  if (!wanted.is_absolute()) return std::unexpected(outside("attachment path is not absolute"));
  for (const auto& folder : folders) {
    if (!folder.is_absolute()) continue;
    std::error_code ec;
    auto real = std::filesystem::canonical(folder, ec);
    const std::filesystem::path* forms[] = {&folder, ec ? nullptr : &real};
    for (const auto* form : forms) {
      if (!form) continue;
      auto rest = names_below(*form, wanted);
      if (!rest) continue;
      // The names are taken as written: a "." or ".." among them is refused
      // by the read beneath, never resolved. The resolved form only matches
      // names; the folder opened is the one the run was given.
      auto held = fs::open_folder(folder, fs::FolderAccess::resolve_only);
      if (!held) return std::unexpected(fs::RegularFileError{fs::RegularFailure::failed, std::move(held.error()), 0});
      return fs::read_regular_beneath(held->get(), *rest, cap);
    }
  }
  return std::unexpected(outside("attachment lies in none of the run's folders"));
}

}  // namespace tessarin::harness
