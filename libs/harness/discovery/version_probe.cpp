/*
 * Finds a program's version by running it with `--version` and remembers the answer per file.
 * `probe_version` looks in the cache, runs the program through `run_probe` on a miss, and stores
 * the outcome unless a `forget_cached` for it came in between. `run_probe` polls the exit status
 * and both pipes on the calling thread against one time limit, then hands the output to
 * `parse_version_output`. `mutex_` guards the maps and is not held while a program runs; a mutex
 * per file makes callers that share a probe take turns.
 */
#include "harness/discovery/version_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <numeric>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::harness::executable {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t output_cap = 65'536;

// One stream's bytes, read by the probe's own polling loop from its pipe
// (non-blocking), so that no reader thread outlives the probe.
struct Stream {
  explicit Stream(fs::UniqueFd fd) : pipe(std::move(fd)) {}
  fs::UniqueFd pipe;
  std::string bytes;  // the first output_cap bytes
  bool failed = false;
  bool finished = false;
};

bool make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads what the pipe holds now, up to its end.
void drain(Stream& stream) {
  std::array<char, 8192> chunk{};
  while (!stream.finished) {
    auto n = ::read(stream.pipe.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      stream.failed = n < 0;
      stream.finished = true;
      return;
    }
    // Past the cap `room` is 0 and bytes are read but dropped; if reading stopped instead, a
    // talkative program could block on a full pipe and never exit.
    auto room = output_cap - std::min(output_cap, stream.bytes.size());
    stream.bytes.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
  }
}

// "More than 4 whole seconds": the probe gives up at 5 seconds.
bool past_limit(const rt::Clock& clock, rt::Instant start) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count() > 4;
}

// Turns "(v1.2.3)," into "1.2.3". The "v" goes last, since a bracket may stand before it.
std::string_view strip_token(std::string_view token) {
  auto strip = [](char c) { return c == '(' || c == ')' || c == ','; };
  while (!token.empty() && strip(token.front())) token.remove_prefix(1);
  while (!token.empty() && strip(token.back())) token.remove_suffix(1);
  while (!token.empty() && token.front() == 'v') token.remove_prefix(1);
  return token;
}

}  // namespace

// The first whole word that parses wins, so "tool 1.4.0 (node 20.1.0)" gives 1.4.0.
std::optional<SemVer> parse_version_output(std::string_view output) {
  auto text = text::decode_lossy(output);
  for (auto word : text::split_white_space(text))
    if (auto v = SemVer::parse(strip_token(word))) return v;
  return std::nullopt;
}

ProbeOutcome run_probe(const std::filesystem::path& path, const env::Environment& env, const rt::Clock& clock) {
  process::Command cmd(path.string(), env);
  cmd.args = {"--version"};
  cmd.stdin_mode = process::Stdio::null;
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::pipe;
  // A group of its own lets one signal to the negative id reach the program's children too,
  // without touching this process's group.
  cmd.grouping = process::Grouping::new_group;
  cmd.kill_on_drop = true;
  auto spawned = process::spawn(cmd);
  if (!spawned) return ProbeFailed{};
  auto& child = *spawned;
  // The group's id with its leader's start time, so that the final SIGKILL
  // never reaches a group that took over the id after the leader was reaped.
  process::SignalTarget group{-*child.pid(), process::start_ticks(*child.pid())};
  Stream out{std::move(child.stdout_pipe)};
  Stream err{std::move(child.stderr_pipe)};
  if (!make_non_blocking(out.pipe.get()) || !make_non_blocking(err.pipe.get())) {
    (void)child.kill();
    (void)child.wait_blocking();
    process::send_signal(group, SIGKILL);
    return ProbeFailed{};
  }
  auto start = clock.now();
  int status = 0;
  for (;;) {
    drain(out);
    drain(err);
    // An error here counts as a failed probe; an empty value means the program is still running.
    auto exited = child.try_wait();
    if (exited && *exited) {
      status = **exited;
      break;
    }
    if (!exited || past_limit(clock, start)) {
      (void)child.kill();
      (void)child.wait_blocking();
      process::send_signal(group, SIGKILL);
      return ProbeFailed{};
    }
    clock.sleep_blocking(10ms);
  }
  // Whatever the program left behind dies with it.
  process::send_signal(group, SIGKILL);
  // Death by a signal or a non-zero exit counts as no version, whatever was printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return RanWithoutVersion{};
  std::string combined;
  for (Stream* stream : {&out, &err}) {
    // The exit can precede the last read, so each pipe is read to its end. A process that left the
    // group may still hold it open; the limit, counted from the start, ends that wait.
    for (drain(*stream); !stream->finished; drain(*stream)) {
      if (past_limit(clock, start)) return ProbeFailed{};
      clock.sleep_blocking(5ms);
    }
    if (!stream->failed) combined += stream->bytes;
    // Keeps the streams' words apart: "1.2.3" followed directly by "warning" would not parse.
    combined += ' ';
  }
  if (auto v = parse_version_output(combined)) return *v;
  return RanWithoutVersion{};
}

// Keeps a pointer to `clock`, which must outlive the cache.
ExecutableCache::ExecutableCache(const rt::Clock& clock, env::Environment env) : clock_(&clock), env_(std::move(env)) {}

// The caller must hold `mutex_`, also while it uses the pointer. An expired entry stays in the
// map, and `probe_version` still takes over its names.
const ExecutableCache::Entry* ExecutableCache::live_entry(const Key& key) const {
  auto it = results_.find(key);
  if (it == results_.end()) return nullptr;
  if (it->second.expires_at && clock_->now() >= *it->second.expires_at) return nullptr;
  return &it->second;
}

// The counters only grow, so an equal sum later means none of these names was forgotten in
// between.
std::uint64_t ExecutableCache::generation_sum(const std::set<std::string>& names) const {
  std::uint64_t sum = 0;
  for (const auto& name : names)
    if (auto it = generations_.find(name); it != generations_.end()) sum += it->second;
  return sum;
}

std::optional<SemVer> ExecutableCache::probe_version(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  // Time and size in the key make a changed file count as new. The path is canonical, so aliases
  // share a result, while `name` comes from the path as given.
  Key key{canonical.string(), std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
          static_cast<std::uint64_t>(st.st_size)};
  auto name = path.stem().string();

  std::shared_ptr<std::mutex> key_lock;
  {
    std::lock_guard lock(mutex_);
    if (auto* hit = live_entry(key)) {
      auto& entry = results_.at(key);
      entry.names.insert(name);
      return hit->version;
    }
    auto& slot = in_flight_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    key_lock = slot;
  }
  std::lock_guard probing(*key_lock);
  std::set<std::string> names{name};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Another caller may have finished the probe while this one waited for `key_lock`.
    if (auto* hit = live_entry(key)) {
      results_.at(key).names.insert(name);
      return hit->version;
    }
    if (auto it = results_.find(key); it != results_.end()) names.insert(it->second.names.begin(), it->second.names.end());
    generation = generation_sum(names);
  }

  auto outcome = run_probe(path, env_, *clock_);
  Entry entry{names, std::nullopt, std::nullopt};
  // A found version does not expire, while a failed probe is tried again after 30 seconds and a
  // run without a version after 60.
  if (std::holds_alternative<ProbeFailed>(outcome)) entry.expires_at = clock_->now() + 30s;
  else if (std::holds_alternative<RanWithoutVersion>(outcome)) entry.expires_at = clock_->now() + 60s;
  else entry.version = std::get<SemVer>(outcome);

  std::lock_guard lock(mutex_);
  // A forget that ran meanwhile wins: this result is returned, not kept.
  if (generation_sum(names) == generation) {
    // Drops results for earlier states of the same file, and an expired entry under the same key,
    // which would make `emplace` do nothing.
    std::erase_if(results_, [&](const auto& kv) { return std::get<0>(kv.first) == std::get<0>(key); });
    results_.emplace(key, entry);
  }
  // The slot may by now hold a later caller's mutex, so only this call's own is removed. Waiters
  // keep theirs alive through `key_lock`.
  if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == key_lock) in_flight_.erase(it);
  return entry.version;
}

void ExecutableCache::forget_cached(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  // Raised even for names without a result, so that a probe of that name running now sees the
  // change and is not stored.
  for (const auto& name : names) ++generations_[name];
  std::erase_if(results_, [&](const auto& kv) {
    return std::any_of(names.begin(), names.end(), [&](const auto& n) { return kv.second.names.contains(n); });
  });
}

ExecutableCachePtr shared_or_own(ExecutableCachePtr shared, const rt::Clock& clock, const env::Environment& env) {
  if (shared) return shared;
  return std::make_shared<ExecutableCache>(clock, env);
}

std::string version_label(const std::filesystem::path& path, ExecutableCache& cache) {
  auto version = cache.probe_version(path);
  return fmt::format("{} (version {})", path.string(), version ? version->to_string() : "unknown");
}

}  // namespace tessarin::harness::executable
