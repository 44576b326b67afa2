/*
 * Keeps an on/off flag in a small JSON file and, while credit counts as on, prepares an agent's
 * environment so that its git takes hooks from the engine's own folder. The file is read once, on
 * loading; after that the answer comes from memory, and a change goes to disk first and to memory
 * second. Preparing an environment runs in a fixed order: ask for the state, bring the hook files
 * up to date, then append one configuration pair behind those already counted. The helpers at the
 * top read git's numbered variables strictly, so that a malformed count or name is left aside
 * instead of shifting the pairs.
 */
#include "engine/credit/commit_credit.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::credit {

namespace {

constexpr std::string_view log_target = "tessarin_engine::commit_credit";
constexpr std::string_view key_prefix = "GIT_CONFIG_KEY_";
constexpr std::string_view value_prefix = "GIT_CONFIG_VALUE_";

// commit-credit.json: only "enabled" is read.
struct CreditSettings {
  std::optional<bool> enabled;
};
TESSARIN_JSON_RECORD(CreditSettings, "CreditSettings", (enabled, "enabled", default_absent));

// The first test covers both a failed read and an absent file. Broken JSON, a value such as [true]
// and an object without the key end in false as well, so loading has no failure to report over
// this file.
bool read_flag(const std::filesystem::path& path) {
  auto text = fs::read_file_if_exists(path);
  if (!text || !*text) return false;
  auto value = json::parse(**text);
  if (!value || !value->is_object()) return false;
  auto settings = json::read_parsed<CreditSettings>(std::move(*value));
  return settings && settings->enabled.value_or(false);
}

// GIT_CONFIG_COUNT as git's configuration would take it: trimmed, an
// optional "+", decimal digits. Anything else, or a count that cannot take
// one more pair, counts as 0.
std::uint64_t parse_count(std::string_view text) {
  text = text::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it can't use: "3x" leaves 3 in n with `end` before the
  // x, which the last test turns into 0. It takes no plus sign either, so "+3" gives 3 but "++3"
  // gives 0.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 0;
  // The caller writes n + 1 back as the new count, which would wrap to 0 here.
  if (n == std::numeric_limits<std::uint64_t>::max()) return 0;
  return n;
}

// The index of a GIT_CONFIG_KEY_<i> / GIT_CONFIG_VALUE_<i> name, written as
// git writes it (decimal, no leading zeros).
std::optional<std::uint64_t> pair_index(std::string_view name) {
  std::string_view digits;
  if (name.starts_with(key_prefix)) digits = name.substr(key_prefix.size());
  else if (name.starts_with(value_prefix)) digits = name.substr(value_prefix.size());
  else return std::nullopt;
  // "0" passes, "07" does not: git asks for the name ending in 7, so a padded name is not a pair
  // it would read.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return i;
}

// Writes one hook file whole: a temporary ".tmpXXXXXX" beside it, made
// executable, then renamed over it, so git never runs a partial script.
Result<void> write_hook(const std::filesystem::path& dir, const std::filesystem::path& target, std::string_view script) {
  auto written = fs::replace_file(target, script, {.mode = 0755, .temp_name = ".tmpXXXXXX", .flush_folder = false});
  if (written) return {};
  auto& e = written.error();
  // The step that failed decides which path helps the reader: the folder when no temporary file
  // could be made, the temporary file for the write, the hook itself for the rename.
  switch (e.step) {
    case fs::ReplaceStep::create: return fail(std::move(e.error).context("creating a hook in " + dir.string()));
    case fs::ReplaceStep::write: return fail(std::move(e.error).context("writing " + e.temp.string()));
    case fs::ReplaceStep::rename: return fail(std::move(e.error).context("replacing " + target.string()));
    default: return fail(std::move(e.error).context(e.temp.string()));
  }
}

}  // namespace

CommitCredit::CommitCredit(std::filesystem::path settings_path, std::filesystem::path hooks_dir, bool enabled,
                           bool cloud, env::Environment env)
    : settings_path_(std::move(settings_path)),
      hooks_dir_(std::move(hooks_dir)),
      cloud_(cloud),
      env_(std::move(env)),
      enabled_(enabled) {}

std::shared_ptr<CommitCredit> CommitCredit::load(const std::filesystem::path& data_dir, bool cloud,
                                                 env::Environment env) {
  auto settings = data_dir / "commit-credit.json";
  // Has to come before the return below, which moves `settings` away.
  bool enabled = read_flag(settings);
  return std::make_shared<CommitCredit>(std::move(settings), data_dir / "git-hooks", enabled, cloud, std::move(env));
}

api::CommitCreditState CommitCredit::state() const {
  // cloud_ is set in the constructor and not changed here, so it is read without the lock. The
  // stored flag plays no part on a cloud machine.
  if (cloud_) return {.enabled = true, .cloud = true};
  std::lock_guard lock(mutex_);
  return {.enabled = enabled_, .cloud = false};
}

Result<api::CommitCreditState> CommitCredit::set_enabled(bool enabled) {
  if (cloud_) return fail(std::string(cloud_refusal));
  const auto folder = settings_path_.parent_path();
  // A bare file name has an empty parent path, which leaves no folder to create.
  if (folder.empty()) return fail(std::string("settings have no folder"));
  // Held across the disk write and the assignment, so two callers can't leave one value in the
  // file and the other in memory. `state` waits as long as the write takes.
  std::lock_guard lock(mutex_);
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return fail(Error(made.message(), made).context("commit credit: saving the setting failed"));
  if (auto r = fs::write_file_atomic(settings_path_, json::write(CreditSettings{enabled}, json::Format::Pretty)); !r)
    return fail(std::move(r.error()).context("commit credit: saving the setting failed"));
  enabled_ = enabled;
  return api::CommitCreditState{.enabled = enabled, .cloud = false};
}

Result<void> CommitCredit::write_hooks() const {
  if (auto made = fs::create_private_folders(hooks_dir_); !made)
    return fail(Error(made.error().code().message(), made.error().code()).context("creating " + hooks_dir_.string()));
  const auto script = hook_script();
  for (auto name : hook_names) {
    auto target = hooks_dir_ / name;
    auto current = fs::read_file_if_exists(target);
    // An absent or unreadable hook falls through to the write. The first failed write ends the
    // loop and leaves the earlier hooks in place; a later call skips those that match and carries
    // on.
    if (current && *current && **current == script) continue;
    if (auto r = write_hook(hooks_dir_, target, script); !r) return r;
  }
  return {};
}

void CommitCredit::add_git_env(std::map<std::string, std::string>& env) const {
  if (!state().enabled) return;
  // Comes before any change to `env`: core.hooksPath replaces the repository's hook folder, so
  // pointing git at a folder with hooks missing would silence the repository's own ones.
  if (auto r = write_hooks(); !r) {
    LOG_WARN(log_target, "commit credit: writing git hooks failed", {"error", r.error().chain_text()});
    return;
  }
  std::optional<std::string> inherited;
  // A count in the start request wins over the engine's, even if it is malformed and so read as 0.
  if (auto it = env.find("GIT_CONFIG_COUNT"); it != env.end()) inherited = it->second;
  else inherited = env_.raw("GIT_CONFIG_COUNT");
  const std::uint64_t n = inherited ? parse_count(*inherited) : 0;
  // The pairs below the count that the agent inherits from the engine: only
  // the engine's variables need a look, however large the count.
  for (auto& [name, value] : env_.entries()) {
    auto i = pair_index(name);
    // Names the request already holds keep their value. With a count of 2, pairs 0 and 1 are
    // copied and a stray pair 2 is not, as that slot is filled below.
    if (i && *i < n && !env.contains(name)) env.emplace(name, value);
  }
  const auto index = std::to_string(n);
  // Assigned, not emplaced, so a leftover at this index is overwritten. A count of "2" puts the
  // pair at index 2 and makes the count "3"; no count gives index 0 and "1". Being last matters,
  // since git takes the last value of a setting that holds one.
  env[std::string(key_prefix) + index] = "core.hooksPath";
  env[std::string(value_prefix) + index] = text::decode_lossy(hooks_dir_.string());
  env["GIT_CONFIG_COUNT"] = std::to_string(n + 1);
}

}  // namespace tessarin::engine::credit
