// The git ref watcher of one repository folder: it keeps a snapshot of the
// branches, remote branches and tags (ref name to object id), takes a new
// one when git's ref files change (after 2 s of settling), once a minute
// and after each background fetch, and sends what moved as one git batch
// on the trigger channel. The snapshot is kept in the watcher's state file,
// so moves made while the engine was stopped are sent at the next start;
// without a usable state file the first snapshot is only the baseline.
//
// One task per folder; git runs through the engine's confined runner. The
// task ends when the folder is no repository, the file watch ends or the
// trigger channel's receiver is gone; aborting it kills a running git.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/automations/trigger_batch.hpp"

namespace tessarin::engine::files {
class FsWatchBridge;
}

namespace tessarin::engine::automations {

// Full ref name to object id, in byte order of the names.
using RefSnapshot = std::map<std::string, std::string>;

// "<ref> <id>" as for-each-ref prints it; none for a line without a space
// or a symbolic */HEAD.
std::optional<std::pair<std::string, std::string>> parse_ref_line(std::string_view line);
// Every line of the listing (LF or CRLF); a ref given twice keeps its last id.
RefSnapshot parse_ref_listing(std::string_view output);

// What moved from `before` to `after`, in ref order: new or moved branches
// and remote branches, new tags. A moved tag and a deleted ref give nothing.
std::vector<GitRefEvent> ref_changes(const RefSnapshot& before, const RefSnapshot& after);

// The state file's form: one compact JSON object of names to ids.
std::string snapshot_json(const RefSnapshot& snapshot);
// None unless the text is such an object.
std::optional<RefSnapshot> snapshot_from_json(std::string_view text);

// The refs of `folder` now (for-each-ref over heads, remotes and tags).
rt::Awaitable<Result<RefSnapshot>> read_ref_snapshot(std::filesystem::path folder, const rt::Clock& clock,
                                                     const env::Environment& env);

struct GitWatchOptions {
  std::filesystem::path folder;
  std::filesystem::path state_file;
  std::optional<std::chrono::seconds> fetch_interval;  // no background fetch when absent
  TriggerSender sender;
  std::reference_wrapper<const rt::Clock> clock;
  // What git starts from.
  env::Environment env;
  std::shared_ptr<files::FsWatchBridge> bridge;     // the process's own when null
  rt::Duration settle = std::chrono::seconds{2};    // after a file change
  rt::Duration poll = std::chrono::seconds{60};
};

rt::Awaitable<void> watch_git_refs(GitWatchOptions options);

}  // namespace tessarin::engine::automations
