// Running a visual script once, in a sandbox, before it is stored: the one
// operation the publish handler calls.
//
// `run_visual` is synchronous and blocking: call it on the blocking pool,
// never on the runtime's threads. It makes its own Lua state, uses it on the
// calling thread only and destroys it before returning; nothing survives a
// run. Concurrent runs on different threads share nothing but the read-only
// asset table and the model cache (which has its own lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/clock.hpp"

namespace tessarin::visuals {

// What a successful run reports.
struct VisualReport {
  std::vector<std::string> printed;  // at most 200 lines, in order
  std::uint64_t nodes = 0;           // nodes the first draw pass visited
  std::uint64_t handlers = 0;        // control handlers exercised
};

// The visual's files by the name the agent gave them; shared and read-only.
using AssetBytes = std::shared_ptr<const std::string>;
using AssetTable = std::shared_ptr<const std::map<std::string, AssetBytes, std::less<>>>;

// A loaded glTF model; defined by the model loader.
struct LoadedModel;

// The models loaded during one run, by asset name, filled on first use.
struct ModelCache {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const LoadedModel>, std::less<>> models;
};

// The monotonic readings the time budgets compare.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
// The monotonic readings of `clock`, which must outlive their use.
MonotonicClock monotonic_clock(const rt::Clock& clock);

struct RunOptions {
  // Times the budgets and the shader check's wall-clock limit; must outlive
  // the run. Tests hand in their own.
  std::reference_wrapper<const rt::Clock> clock;
};

inline constexpr std::size_t max_script_bytes = 262'144;
inline constexpr std::size_t memory_limit_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t max_printed_lines = 200;
inline constexpr std::chrono::milliseconds script_budget{250};
inline constexpr std::chrono::milliseconds draw_budget{60};

// Runs `script` with the 31 low bits of `seed`; a report, or the first
// failure as the one line of text the agent reads.
std::expected<VisualReport, std::string> run_visual(std::string_view script, std::uint64_t seed,
                                                    AssetTable assets, std::shared_ptr<ModelCache> models,
                                                    RunOptions options);

// The asset's bytes, or "no asset named '<name>' (...)".
std::expected<AssetBytes, std::string> find_asset(const AssetTable& assets, std::string_view name);

}  // namespace tessarin::visuals
