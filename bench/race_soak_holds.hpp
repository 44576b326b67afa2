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
  Config,       // the settings a git wrote, carried into a repository's config
  ConfigNotes,  // the same carry's note and scratch in the data folder
  Creation,     // a new worktree's branch and admin folder (armed from the start)
  Move,         // a titled chat's branch moved (armed at its first message)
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
    case HoldTarget::ConfigNotes: return "config-notes";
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
// user's git folder (the soak's checkouts) and in the data folder.
inline std::string hold_paths(HoldTarget t) {
  switch (t) {
    case HoldTarget::Config: return "*/checkouts/*/.git/config|*/checkouts/*/.git/config.*";
    case HoldTarget::ConfigNotes: return "*/config-carries/*";
    case HoldTarget::Creation:
    case HoldTarget::Move: break;
  }
  return "*/checkouts/*/.git/refs/heads/*|*/checkouts/*/.git/logs/refs/heads/*|*/checkouts/*/.git/packed-refs*|"
         "*/checkouts/*/.git/HEAD*|*/checkouts/*/.git/worktrees/*|*/ref-locks/*";
}

// A step of a carry of `target`, drawn: a kind of call the carry makes,
// each alike, then one of the calls of that kind, by the count one carry
// makes (or two, where carries follow one another). In the repository a
// config carry makes its staged file, removes one of that name left before
// it, links the lock to it, renames the lock over the config and removes
// the staged file; in the data folder it writes its note (a file made and
// renamed into place) and its scratch, which libgit2 edits under a lock of
// its own once per setting, and removes them. A new worktree's carry makes
// its branch under a noted lock (the staged file and the note made, linked,
// renamed, both removed), its admin folder and its reflog. A move takes the
// old branch's lock, the new one's and the worktree HEAD's, each noted,
// places the new branch and the HEAD, then removes the old branch and its
// lock and renames its reflog.
inline HoldPlan draw_hold(HoldTarget target, std::mt19937_64& rng) {
  struct Kind {
    const char* name;
    long calls[4];  // by target
  };
  static constexpr Kind kinds[] = {{"create", {2, 10, 3, 6}},
                                   {"link", {2, 0, 1, 3}},
                                   {"rename", {2, 10, 3, 6}},
                                   {"unlink", {4, 6, 2, 8}}};
  const auto t = static_cast<std::size_t>(target);
  const Kind* kind = &kinds[rng() % 4];
  while (kind->calls[t] == 0) kind = &kinds[rng() % 4];
  HoldPlan h;
  h.target = target;
  h.kind = kind->name;
  h.nth = 1 + static_cast<long>(rng() % static_cast<std::uint64_t>(kind->calls[t]));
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
