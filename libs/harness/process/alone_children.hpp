// Children that finish alone: a child that writes the user's files to the
// end (git writing an index and a work tree) is started with
// `dies_with_engine` off and memory outputs, and handed here. Its wait is
// no caller's: a dropped call, or the engine's death, leaves it running,
// and it keeps its time limit all the same.
//
// Each such child is noted in the notes folder ("<id>.json": the folder it
// writes, what it is, the wall time its limit runs out and the whole limit)
// before it starts, its pid and start ticks once it has started (the id is
// also in its environment, for a run killed in between), and the note is
// removed once it has ended. While its note stands the child holds its
// folder: `holding` names it to whoever would write there (a save, another
// rewrite), which then refuses.
//
// What the caller must do once the child ended (carry back what it wrote
// elsewhere) is the child's `then`: a text of the caller's, kept in the
// note, and given to the run's `after_end` when the child ends in this run,
// or to the one passed to `resume` when a later run finds the note (the
// child then ended while no run watched it, or ends under the later run).
// The note goes only once that has returned, so a run killed in between
// leaves it for the next; the folder is free as soon as the child ended.
//
// Out of time a child's group gets SIGTERM (git then removes its locks) and
// is left to end. A run that opens the notes of an earlier one (killed, or
// stopped while a child ran) holds the folders of the children that still
// run, gives each SIGTERM once what was left of its limit has passed
// (counted from its start ticks against the system's uptime, so a wall
// clock set forward or back across the restart moves no limit), and
// drops each note once its process has ended. After a stop with no next
// run nothing times such a child: it runs until it ends by itself.
//
// The waits are tasks of the object's own, ended by `stop` (their children
// go on to the orphan reaper, their notes stay). Safe from any thread; the
// clock must outlive the object.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "harness/process/child.hpp"

namespace tessarin::harness::process {

struct AloneNote {
  std::string id;     // the note's own name, also in the child's environment
  std::string holds;  // the folder the child writes, canonical
  std::string what;   // what the child is, for the log ("git checkout")
  std::int64_t pid = 0;  // 0 until the child has started
  std::uint64_t start_ticks = 0;
  // Wall time at which its limit runs out: for the log, and for a run that
  // cannot read the uptime.
  std::int64_t deadline_ms = 0;
  std::int64_t limit_ms = 0;     // the whole limit: what is left is never more
  std::optional<std::string> then;  // what is done once it ended (the caller's text)
  friend bool operator==(const AloneNote&, const AloneNote&) = default;
};
TESSARIN_JSON_RECORD(AloneNote, "AloneNote",
  (id, "id", required),
  (holds, "holds", required),
  (what, "what", required),
  (pid, "pid", required),
  (start_ticks, "startTicks", required),
  (deadline_ms, "deadlineMs", required),
  (limit_ms, "limitMs", required),
  (then, "then", default_absent));

// What a child left behind: its raw wait status and both outputs.
struct AloneOutput {
  int raw_status = 0;
  std::string out;
  std::string err;
  bool truncated = false;  // standard output held more than the cap
};

// What is done once a child ended, before its note goes, given the
// child's `then`. It never fails: it says its own failures.
using AfterEnd = std::function<rt::Awaitable<void>(std::string then)>;

// One child to finish alone.
struct AloneRun {
  std::filesystem::path holds;  // the folder it writes
  std::string what;
  rt::Duration limit;
  std::size_t stdout_cap = static_cast<std::size_t>(-1) - 1;
  // Empty when nothing is to be done once it ended.
  std::string then;
  AfterEnd after_end;
};

class AloneChildren {
public:
  // Reads the notes earlier runs left in `folder`. Blocking.
  AloneChildren(std::filesystem::path folder, const rt::Clock& clock);
  ~AloneChildren();
  AloneChildren(const AloneChildren&) = delete;
  AloneChildren& operator=(const AloneChildren&) = delete;

  // Takes up the children of earlier runs that still run, on `ex`: their
  // folders held, their limits timed. A noted child's `then` goes to
  // `after_end` once it ended (at once for one that ended while no run
  // watched it). Once; later calls do nothing.
  void resume(const rt::Executor& ex, AfterEnd after_end = {});

  // The variable that carries a child's note id in its environment: a run
  // killed between the start and the note's pid finds the child by it.
  static constexpr std::string_view note_variable = "TESSARIN_ALONE_NOTE";

  // Writes the note of a child about to start (no pid yet), before it
  // starts; its id, for `note_variable` and `finish`.
  rt::Awaitable<Result<std::string>> note_ahead(const AloneRun& run);
  // Drops the note of a child that did not start.
  rt::Awaitable<void> forget(std::string id);

  // Waits for `child` (its own group's leader, memory outputs, started
  // with its note's id in its environment) on the caller's executor, its
  // note completed with its pid; its outputs once it ended, or a timeout
  // error (rt::is_timeout) once it was asked to end at its limit.
  // Cancelling the wait leaves the child, its note and its limit as they
  // were.
  rt::Awaitable<Result<AloneOutput>> finish(Child child, AloneRun run, std::string id);

  // The note of a child still running whose folder is `path` or holds it.
  // `path` is compared as given: canonical, as the notes name folders.
  std::optional<AloneNote> holding(const std::filesystem::path& path) const;
  // Whether any child still runs (this run's, or an earlier run's taken
  // up), or one that ended still has its `then` under way.
  bool any_running() const;

  // Ends the waits; the children go on, their notes stay for the next run.
  rt::Awaitable<void> stop();

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> next_id_{0};
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::harness::process
