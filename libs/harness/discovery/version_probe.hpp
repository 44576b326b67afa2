// The "--version" probe of agent programs and its cache: a program file
// keeps its probed version until it changes (new modification time or size)
// or is forgotten by name; failures are retried after 30 seconds, programs
// without a version after 60. The engine keeps one cache, built from its
// services' environment and clock and shared by every program search, so
// that an install's forget reaches every user.
//
// Safe for concurrent use from any thread: one mutex guards the cache (never
// held while a program runs), and probes of the same file are serialised so
// it runs once. Probing blocks for up to about 5 seconds: asynchronous code
// calls it from blocking sections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/env/environment.hpp"
#include "harness/discovery/semver.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::harness::executable {

// The outcome of running a program once.
struct ProbeFailed {};
struct RanWithoutVersion {};
using ProbeOutcome = std::variant<ProbeFailed, RanWithoutVersion, SemVer>;

// Runs `path --version` in a new process group, starting from `env`, and
// reads its version; timed by `clock`.
ProbeOutcome run_probe(const std::filesystem::path& path, const env::Environment& env, const rt::Clock& clock);

// The first whitespace-separated token of `output` that is a full semantic
// version once "(", ")" and "," are stripped from its ends and leading "v"s
// removed.
std::optional<SemVer> parse_version_output(std::string_view output);

class ExecutableCache {
public:
  // Probes start from `env` and are timed by `clock`.
  ExecutableCache(const rt::Clock& clock, env::Environment env);
  ExecutableCache(const ExecutableCache&) = delete;
  ExecutableCache& operator=(const ExecutableCache&) = delete;

  std::optional<SemVer> probe_version(const std::filesystem::path& path);
  // Forgets results recorded under these names (after an install or update).
  void forget_cached(const std::vector<std::string>& names);

private:
  // Canonical path, modification time (seconds, nanoseconds), size.
  using Key = std::tuple<std::string, std::optional<std::pair<std::int64_t, std::int64_t>>, std::uint64_t>;
  struct Entry {
    std::set<std::string> names;
    std::optional<SemVer> version;
    std::optional<rt::Instant> expires_at;
  };
  const Entry* live_entry(const Key& key) const;
  std::uint64_t generation_sum(const std::set<std::string>& names) const;

  const rt::Clock* clock_;  // must outlive the cache
  env::Environment env_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> results_;
  std::map<Key, std::shared_ptr<std::mutex>> in_flight_;
  std::map<std::string, std::uint64_t> generations_;
};

using ExecutableCachePtr = std::shared_ptr<ExecutableCache>;

// `shared` when there is one, else a cache of its own over `env` and
// `clock` (an adapter built alone, as tests build them).
ExecutableCachePtr shared_or_own(ExecutableCachePtr shared, const rt::Clock& clock, const env::Environment& env);

// "{path} (version {version})", "unknown" when the probe yields nothing.
std::string version_label(const std::filesystem::path& path, ExecutableCache& cache);

}  // namespace tessarin::harness::executable
