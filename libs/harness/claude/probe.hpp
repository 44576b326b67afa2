// The command discovery probe: a short-lived Claude Code process that is
// sent the initialize request and stopped again once it answered; the cache
// of its answer (keyed by the user's Claude credentials, reused for 120 s)
// and the slash commands read from it.
//
// `InitializeCache` is shared by every caller of one adapter; its async
// mutex is held across a whole probe, so concurrent callers share one. The
// probe's process is stopped by a detached task. Clocks must outlive it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness::claude {

inline constexpr std::string_view probe_request_id = "tessarin-command-probe";
inline constexpr std::chrono::seconds probe_limit{25};
inline constexpr std::chrono::seconds initialize_reuse{120};

struct ProbeSettings {
  std::filesystem::path executable;
  // The engine's environment: the probe's PATH and the credentials folder.
  env::Environment env;
  rt::Duration kill_grace = std::chrono::seconds(3);
  std::reference_wrapper<const rt::Clock> clock;
  // The engine's program versions, for the text of a failed start.
  executable::ExecutableCachePtr executables;
  // Whether the probe's folder may give its project's own settings (the
  // user turned them on there), as a chat of it would read them.
  bool project_settings = false;
};

// Runs one probe (in `cwd` when given) and gives the answer's "response"
// object.
rt::Awaitable<HarnessResult<json::Value>> probe_initialize(ProbeSettings settings,
                                                           std::optional<std::filesystem::path> cwd);

struct InitializeEntry {
  std::optional<std::variant<json::Value, std::string>> response;  // the answer, or an error's text
  std::optional<rt::Instant> fetched_at;
  std::optional<std::string> credential_key;
};

class InitializeCache {
public:
  rt::AsyncMutex mutex;
  InitializeEntry entry;  // under `mutex`
};

using FingerprintSource = std::function<HarnessResult<ModelContext>()>;
using ProbeRun = std::function<rt::Awaitable<HarnessResult<json::Value>>()>;

rt::Awaitable<HarnessResult<json::Value>> cached_initialize(InitializeCache& cache, FingerprintSource fingerprint,
                                                            ProbeRun probe, const rt::Clock& clock);

// The commands of an answer: {"response": {"commands": [...]}}.
std::vector<doc::SlashCommand> commands_from_answer(const json::Value& answer);

}  // namespace tessarin::harness::claude
