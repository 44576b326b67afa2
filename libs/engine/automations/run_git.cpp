#include "engine/automations/run_git.hpp"

#include <charconv>

#include "base/text/unicode.hpp"
#include "engine/git/git_runner.hpp"

namespace tessarin::engine::automations {
namespace {

bool is_commit_id(std::string_view ref) {
  if (ref.size() != 40) return false;
  for (char c : ref)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The rules of git check-ref-format --allow-onelevel, plus "HEAD".
bool good_ref_name(std::string_view ref) {
  if (ref.empty() || ref.front() == '-' || ref.front() == '/' || ref.back() == '/' || ref.back() == '.') return false;
  if (ref == "@" || ref.ends_with(".lock")) return false;
  char previous = 0;
  for (char c : ref) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
    if ((previous == '.' && c == '.') || (previous == '/' && c == '/') || (previous == '@' && c == '{') ||
        (previous == '/' && c == '.'))
      return false;
    previous = c;
  }
  return ref.find(".lock/") == std::string_view::npos;
}

}  // namespace

Result<void> check_run_ref(std::string_view ref) {
  if (is_commit_id(ref) || good_ref_name(ref)) return {};
  return fail("not a usable git ref: " + std::string(ref));
}

rt::Awaitable<Result<std::string>> resolve_commit(std::filesystem::path folder, std::string ref,
                                                  std::chrono::seconds limit, const rt::Clock& clock,
                                                  const env::Environment& env) {
  if (auto ok = check_run_ref(ref); !ok) co_return fail(std::move(ok.error()));
  git::GitOptions options = git::query_options(clock, env);
  options.time_limit = limit;
  auto args = git::git_args("rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}");
  auto out = co_await git::git(std::move(folder), std::move(args), std::move(options));
  co_return out;
}

rt::Awaitable<void> fetch_ref(std::filesystem::path folder, std::string ref, const rt::Clock& clock,
                              const env::Environment& env) {
  if (!check_run_ref(ref)) co_return;
  git::GitOptions options{.time_limit = std::chrono::seconds{120}, .clock = clock, .base_env = env};
  auto args = git::git_args("fetch", "--quiet", "origin", "--end-of-options", ref);
  (void)co_await git::run_git(std::move(folder), std::move(args), std::move(options));
}

}  // namespace tessarin::engine::automations

namespace tessarin::engine::automations {
namespace {

git::GitOptions settle_options(const rt::Clock& clock, const env::Environment& env) {
  git::GitOptions options = git::query_options(clock, env);
  options.time_limit = std::chrono::seconds{30};
  return options;
}

std::uint32_t leading_number(std::string_view piece) {
  const std::size_t end = piece.find_first_of(" \t\n\r");
  std::string_view word = piece.substr(0, end);
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && ptr == word.data() + word.size() && !word.empty() ? value : 0;
}

}  // namespace

api::automations::DiffStat parse_shortstat(std::string_view text) {
  api::automations::DiffStat stat;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const std::uint32_t n = leading_number(piece);
    if (piece.find("file") != std::string_view::npos) stat.files = n;
    else if (piece.find("insertion") != std::string_view::npos) stat.insertions = n;
    else if (piece.find("deletion") != std::string_view::npos) stat.deletions = n;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return stat;
}

rt::Awaitable<std::optional<api::automations::DiffStat>> count_changes(std::filesystem::path folder,
                                                                       std::string base_sha, const rt::Clock& clock,
                                                                       const env::Environment& env) {
  if (!check_run_ref(base_sha)) co_return std::nullopt;
  auto diff_args = git::git_args("diff", "--shortstat", "--end-of-options", base_sha);
  auto diff = co_await git::run_git(folder, std::move(diff_args), settle_options(clock, env));
  if (!diff || !diff->success()) co_return std::nullopt;
  api::automations::DiffStat stat = parse_shortstat(diff->out);
  auto list_args = git::git_args("ls-files", "--others", "--exclude-standard");
  auto untracked = co_await git::run_git(folder, std::move(list_args), settle_options(clock, env));
  if (untracked && untracked->success()) {
    std::string_view rest = untracked->out;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      if (!text::trim(rest.substr(0, nl)).empty()) ++stat.files;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  co_return stat;
}

rt::Awaitable<bool> worktree_is_clean(std::filesystem::path folder, std::optional<std::string> base_sha,
                                      const rt::Clock& clock, const env::Environment& env) {
  auto status_args = git::git_args("status", "--porcelain");
  auto status = co_await git::run_git(folder, std::move(status_args), settle_options(clock, env));
  if (!status || !status->success() || !text::trim(status->out).empty()) co_return false;
  if (!base_sha || !check_run_ref(*base_sha)) co_return false;
  auto count_args = git::git_args("rev-list", "--count", "--end-of-options", *base_sha + "..HEAD");
  auto count = co_await git::run_git(folder, std::move(count_args), settle_options(clock, env));
  co_return count && count->success() && text::trim(count->out) == "0";
}

}  // namespace tessarin::engine::automations
