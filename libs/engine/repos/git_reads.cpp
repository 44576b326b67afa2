#include "engine/repos/git_reads.hpp"

#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs/regular_file.hpp"
#include "engine/repos/checkout_place.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

namespace {

// Git and libgit2 both stop reading alternates below this depth.
constexpr int deepest_alternates = 5;
// Far more than any alternates file holds; git reads one whole.
constexpr std::size_t alternates_cap = 1 << 20;

struct Reading {
  std::vector<std::filesystem::path> places;
  std::set<std::filesystem::path> walked;
  std::set<std::filesystem::path> alternates;
  bool complete = true;
};

// Where a link leads: its target, taken from the link's folder.
std::filesystem::path target_of(const std::filesystem::path& link, std::error_code& ec) {
  auto target = std::filesystem::read_symlink(link, ec);
  return target.is_relative() ? link.parent_path() / target : target;
}

// Every folder below `dir`, links followed where they lead to a folder;
// each link's target kept as a place.
void walk(const std::filesystem::path& dir, Reading& r) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(dir, ec);
  if (ec || !std::filesystem::is_directory(real, ec) || !r.walked.insert(real).second) return;
  std::vector<std::filesystem::path> pending{real};
  while (!pending.empty()) {
    const auto here = std::move(pending.back());
    pending.pop_back();
    std::filesystem::directory_iterator it(here, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->is_symlink(kind)) {
        auto target = target_of(it->path(), kind);
        if (kind) {
          r.complete = false;
          continue;
        }
        r.places.push_back(target);
        auto leads = std::filesystem::canonical(target, kind);
        if (!kind && std::filesystem::is_directory(leads, kind) && r.walked.insert(leads).second)
          pending.push_back(std::move(leads));
      } else if (it->is_directory(kind) && r.walked.insert(it->path()).second) {
        pending.push_back(it->path());
      }
    }
    // A folder git may still open names in, but that cannot be listed.
    if (ec) r.complete = false;
  }
}

void read_alternates(const std::filesystem::path& objects, int depth, Reading& r);

// One object folder an alternates line names, read with its own.
void add_alternate(const std::filesystem::path& named, int depth, Reading& r) {
  r.places.push_back(named);
  // Git reads the line's path with ".." taken away first, libgit2 as the
  // system resolves it.
  for (const auto& folder : {canonical_or_same(named.lexically_normal()), canonical_or_same(named)}) {
    if (!r.alternates.insert(folder).second) continue;
    walk(folder, r);
    read_alternates(folder, depth + 1, r);
  }
}

void read_alternates(const std::filesystem::path& objects, int depth, Reading& r) {
  if (depth > deepest_alternates || !r.complete) return;
  const auto file = objects / "info" / "alternates";
  auto text = fs::read_regular_file(file, {.cap = alternates_cap, .final_link = fs::FinalLink::follow});
  if (!text) {
    if (text.error().kind != fs::RegularFailure::missing) r.complete = false;
    return;
  }
  std::string_view rest = *text;
  while (!rest.empty() && r.complete) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::filesystem::path named{std::string(line)};
    const bool same_for_both = line.find('\r') == std::string_view::npos && line.front() != '"' &&
                               (named.is_absolute() || (depth == 0 && line.front() == '.'));
    if (!same_for_both) {
      r.complete = false;
      return;
    }
    if (named.is_relative()) named = canonical_or_same(objects) / named;
    add_alternate(named, depth, r);
  }
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> git_read_places(const std::filesystem::path& git_dir) {
  return git_read_places(git_dir, common_git_dir(git_dir));
}

std::optional<std::vector<std::filesystem::path>> git_read_places(const std::filesystem::path& git_dir,
                                                                  const std::filesystem::path& common) {
  Reading r;
  for (const auto& folder : {git_dir, common}) {
    r.places.push_back(folder);
    walk(folder, r);
  }
  read_alternates(common / "objects", 0, r);
  if (!r.complete) return std::nullopt;
  return std::move(r.places);
}

}  // namespace tessarin::engine::repos
