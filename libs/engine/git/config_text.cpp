/*
 * Parses git config text with libgit2 through an in-memory file and picks the repository format
 * version out of the result. config_format_version reads the file's bytes, hands them to
 * config_text_settings and searches the list that returns. Only the one-time libgit2
 * initialisation outlives a call.
 */
#include "engine/git/config_text.hpp"

#include <fcntl.h>
#include <git2.h>
#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/fs/regular_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"

namespace tessarin::engine::git {

Result<std::vector<GitSetting>> config_text_settings(const std::string& text) {
  fs::UniqueFd fd(::memfd_create("tessarin-config", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail(Error::last_os().context("cannot hold a config text to read"));
  if (auto written = fs::write_all(fd.get(), text); !written) return fail(std::move(written.error()));
  // Sealing has to follow the write, since F_SEAL_WRITE would make it fail; F_SEAL_SEAL fixes the
  // set of seals.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return fail(Error::last_os().context("cannot seal a config text to read"));
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });
  // Opening this path gives a new description at offset 0, so the write position left in fd does
  // not matter; fd must stay open until libgit2 has opened it.
  const auto path = fmt::format("/proc/self/fd/{}", fd.get());
  git_config* opened = nullptr;
  if (git_config_open_ondisk(&opened, path.c_str()) != 0) {
    const auto* last = git_error_last();
    return fail(Error(fmt::format("cannot read a config text: {}",
                                  last && last->message ? last->message : "libgit2 gave no reason")));
  }
  std::unique_ptr<git_config, decltype(&git_config_free)> config(opened, git_config_free);
  git_config_iterator* iterating = nullptr;
  if (git_config_iterator_new(&iterating, config.get()) != 0) return fail(Error("cannot list a config text"));
  std::unique_ptr<git_config_iterator, decltype(&git_config_iterator_free)> it(iterating, git_config_iterator_free);
  std::vector<GitSetting> out;
  git_config_entry* entry = nullptr;
  for (int rc; (rc = git_config_next(&entry, it.get())) != GIT_ITEROVER;) {
    if (rc != 0) return fail(Error("cannot list a config text"));
    if (entry->include_depth > 0) continue;
    // A key without "=" has a null value, kept apart from an empty one by the last field.
    out.push_back(GitSetting{"", entry->name, entry->value ? entry->value : "", entry->value == nullptr});
  }
  return out;
}

std::optional<int> config_format_version(const std::filesystem::path& config) {
  auto bytes = fs::read_regular_file(config, {.final_link = fs::FinalLink::follow});
  if (!bytes) {
    if (bytes.error().kind == fs::RegularFailure::missing) return 0;
    return std::nullopt;
  }
  auto settings = config_text_settings(*bytes);
  if (!settings) return std::nullopt;
  // The last one counts, as in git.
  for (auto s = settings->rbegin(); s != settings->rend(); ++s) {
    // libgit2 gives section and variable names in lower case, so any spelling in the file matches.
    if (s->key != "core.repositoryformatversion") continue;
    std::int32_t version = 0;
    // The last setting decides even when unusable: "1" followed by "x" gives 0, not 1.
    if (s->bare || git_config_parse_int32(&version, s->value.c_str()) != 0) return 0;
    return version;
  }
  return 0;
}

}  // namespace tessarin::engine::git
