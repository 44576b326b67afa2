#include "engine/files/folder_scan.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/ignore_rules.hpp"
#include "engine/files/workspace_path.hpp"

namespace tessarin::engine::files {

namespace {

constexpr std::size_t read_buffer_size = 256 * 1024;
// Entries per claim, and the folder size from which each helper pays off.
constexpr std::size_t chunk_size = 256;
constexpr std::size_t entries_per_helper = 512;
// A git verdict costs several system calls per entry: more helpers then.
constexpr std::size_t max_helpers = 7;
constexpr std::size_t max_helpers_with_rules = 11;

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

FolderScan::FolderScan(int dir_fd) : fd_(dir_fd), buffer_(read_buffer_size) {}

int FolderScan::read(std::size_t limit) {
  std::size_t taken = 0;
  while (taken < limit && !at_end_) {
    if (buffer_at_ == buffer_size_) {
      auto got = ::getdents64(fd_, buffer_.data(), buffer_.size());
      if (got < 0) return errno;
      if (got == 0) {
        at_end_ = true;
        break;
      }
      buffer_at_ = 0;
      buffer_size_ = static_cast<std::size_t>(got);
    }
    auto* d = reinterpret_cast<const struct dirent64*>(buffer_.data() + buffer_at_);
    buffer_at_ += d->d_reclen;
    std::string_view name = d->d_name;
    if (name == "." || name == ".." || is_git_name(name)) continue;
    if (entries_.capacity() == entries_.size()) entries_.reserve(std::max<std::size_t>(4096, 2 * entries_.size()));
    ScannedEntry e;
    e.ascii = all_ascii(name);
    e.utf8 = e.ascii || text::is_valid_utf8(name);
    if (e.utf8 && is_temp_save_file(name)) continue;
    e.name_at = static_cast<std::uint32_t>(arena_.size());
    e.name_size = static_cast<std::uint32_t>(name.size());
    arena_.append(name);
    entries_.push_back(std::move(e));
    ++taken;
  }
  return 0;
}

void FolderScan::look(std::size_t from, const IgnoreRules* rules, const std::filesystem::path& folder,
                      const std::string& git_prefix, const FanOut& fan_out, const CancelFlag& cancel) {
  const std::size_t n = entries_.size() - from;
  metas_.resize(entries_.size());
  lowered_.resize(entries_.size());
  const auto caller = std::this_thread::get_id();
  auto worker = [&](ChunkClaim& claim) {
    // libgit2's repository handle is not shared between threads: each
    // helper opens its own.
    std::unique_ptr<IgnoreRules> own;
    const IgnoreRules* verdicts = rules;
    if (rules && std::this_thread::get_id() != caller) {
      own = std::make_unique<IgnoreRules>(folder);
      if (!own->active()) throw std::runtime_error("the repository could not be opened again");
      verdicts = own.get();
    }
    std::string path = git_prefix;
    while (auto range = claim.next()) {
      if (cancel->load()) return;
      for (std::size_t i = from + range->from; i < from + range->to; ++i) {
        auto& e = entries_[i];
        const char* name = arena_.data() + e.name_at;
        // Arena names are not terminated: the call gets the copy in `path`.
        path.resize(git_prefix.size());
        path.append(name, e.name_size);
        const char* own_name = path.c_str() + git_prefix.size();
        e.error = ::fstatat(fd_, own_name, &metas_[i], AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        if (!e.ascii) lowered_[i] = text::lower_full(std::string_view(name, e.name_size));
        if (verdicts) {
          if (e.error == 0 && S_ISDIR(metas_[i].st_mode)) path += '/';
          e.ignored = verdicts->ignored_relative(path.c_str());
        }
      }
    }
  };
  const std::size_t helpers =
      std::min({rules ? max_helpers_with_rules : max_helpers, n / entries_per_helper,
                static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1)});
  fan_out.run(n, chunk_size, helpers, worker);
}

}  // namespace tessarin::engine::files
