// The race soak's kills at one exact step of a carry: where the engine is
// held by the preload library of call_hold.c (which call, counted from when
// the soak arms it), the environment of a start that loads it, and whether
// the engine stands held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "support/proc_table.hpp"

namespace tessarin::bench::race {

// The carries a held kill lands in.
enum class HoldTarget : std::uint8_t {
  Config,    // the settings a git wrote, carried into a repository's config
  Creation,  // a new worktree's branch and admin folder (armed from the start)
  Move,      // a titled chat's branch moved (armed at its first message)
};

struct HoldPlan {
  HoldTarget target = HoldTarget::Config;
  std::string kind;    // create, link, rename or unlink (call_hold.c)
  long nth = 1;        // which matching call, counted once armed
  bool after = false;  // just after the call returned, rather than before it
};

inline const char* target_name(HoldTarget t) {
  switch (t) {
    case HoldTarget::Config: return "config";
    case HoldTarget::Creation: return "creation";
    case HoldTarget::Move: return "move";
  }
  return "?";
}

inline std::string describe(const HoldPlan& h) {
  return std::string("kill@") + target_name(h.target) + ":" + h.kind + "#" + std::to_string(h.nth) +
         (h.after ? "-after" : "-before");
}

// What a carry goes through, by the names the engine gives its calls: in a
// user's git folder (the soak's checkouts), and its notes in the data
// folder. A config carry: the note, its scratch and libgit2's lock beside
// it, the staged file, the lock linked to it, the rename over the config
// and what is removed after. A ref carry: each lock's staged file, note,
// link and rename, the admin folder of a new worktree, the old ref removed,
// the reflog renamed.
inline std::string hold_paths(HoldTarget t) {
  if (t == HoldTarget::Config) return "*/checkouts/*/.git/config|*/checkouts/*/.git/config.*|*/config-carries/*";
  return "*/checkouts/*/.git/refs/heads/*|*/checkouts/*/.git/logs/refs/heads/*|*/checkouts/*/.git/packed-refs*|"
         "*/checkouts/*/.git/HEAD*|*/checkouts/*/.git/worktrees/*|*/ref-locks/*";
}

// A step of a carry of `target`, drawn: each kind of call alike, then one
// of the calls of that kind one carry makes. A config carry creates its
// note, its scratch, libgit2's lock of the scratch, the staged file and the
// note again, renames four of them into place and the lock over the config,
// links the lock once and removes four; the config draws reach into a
// second carry's. A new worktree's carry makes its branch under a noted
// lock (two creates, two renames, a link, two removes), its admin folder
// and its reflog. A move takes the old branch's lock, the new one's and the
// worktree HEAD's, each noted, then removes the old branch and renames its
// reflog.
inline HoldPlan draw_hold(HoldTarget target, std::mt19937_64& rng) {
  struct Kind {
    const char* name;
    long config, creation, move;  // the calls of that kind a carry makes
  };
  static constexpr Kind kinds[] = {
      {"create", 5, 3, 6}, {"link", 2, 1, 3}, {"rename", 5, 3, 6}, {"unlink", 4, 2, 8}};
  const auto& kind = kinds[rng() % 4];
  const long most = target == HoldTarget::Config ? kind.config : target == HoldTarget::Creation ? kind.creation : kind.move;
  HoldPlan h;
  h.target = target;
  h.kind = kind.name;
  h.nth = 1 + static_cast<long>(rng() % static_cast<std::uint64_t>(most));
  h.after = rng() % 2 == 0;
  return h;
}

// The environment added to the engine's start that loads `library` with
// `hold`: counting once `arm` exists, the held call described in `report`.
// An engine built with AddressSanitizer checks that its runtime comes first
// among the libraries; the preloaded one comes before it, and intercepts
// nothing the runtime does, so that check is turned off.
inline std::map<std::string, std::string> hold_environment(const HoldPlan& hold, const std::filesystem::path& library,
                                                           const std::filesystem::path& arm,
                                                           const std::filesystem::path& report) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", library.string()},
          {"CALL_HOLD_PATHS", hold_paths(hold.target)},
          {"CALL_HOLD_CALLS", hold.kind},
          {"CALL_HOLD_NTH", std::to_string(hold.nth)},
          {"CALL_HOLD_WHEN", hold.after ? "after" : "before"},
          {"CALL_HOLD_REPORT", report.string()},
          {"CALL_HOLD_ARM", arm.string()},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"}};
}

// Whether the process stands stopped (held at its call).
inline bool held(pid_t pid) {
  const auto stat = pid > 0 ? test::proc_stat(pid) : std::nullopt;
  return stat && stat->state == 'T';
}

}  // namespace tessarin::bench::race
