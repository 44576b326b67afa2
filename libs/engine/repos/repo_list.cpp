/*
 * Keeps the list of remembered repository folders in one JSON file. load_repo_list reads it
 * without the lock, leaning on the atomic replace for a whole file. remember_repo holds the lock
 * from its read to its write.
 */
#include "engine/repos/repo_list.hpp"

#include <algorithm>
#include <mutex>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "engine/repos/state_file.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr const char* file_name = "repos.json";

std::mutex& list_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::vector<std::string> load_repo_list(const std::filesystem::path& data_dir) {
  auto text = fs::read_file(data_dir / file_name);
  if (!text) return {};
  auto list = json::read<std::vector<std::string>>(std::string_view(*text));
  return list ? std::move(*list) : std::vector<std::string>{};
}

Result<void> remember_repo(const std::filesystem::path& data_dir, const std::string& path) {
  std::lock_guard lock(list_mutex());
  // A list that cannot be read is kept aside rather than overwritten.
  auto list = read_state_file<std::vector<std::string>>(data_dir / file_name, "tessarin_engine::repos",
                                                        "repository list")
                  .value_or(std::vector<std::string>{});
  list.push_back(path);
  // Keeps the first of equal paths, so duplicates already in the file go too: a, b, a with b
  // appended is written as a, b. The comparison is on exact text, so two spellings of one folder
  // both stay.
  std::vector<std::string> unique;
  for (auto& p : list)
    if (std::ranges::find(unique, p) == unique.end()) unique.push_back(std::move(p));
  auto written = fs::write_file_atomic(data_dir / file_name, json::write(unique, json::Format::Pretty));
  if (!written) return fail(io_error(written.error()));
  return {};
}

}  // namespace tessarin::engine::repos
