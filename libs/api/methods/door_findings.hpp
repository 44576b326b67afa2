// What the bound check found on the disk of a call's folders, kept in its
// envelope for the arm: each checkout the call names as the door read it,
// once (the checkout git is to work in, or the plain folder it is), so the
// arm works in the place that was judged and not in one read again later;
// and, for a caller with bounds, the door's own judge of any other
// checkout (a stream's items, which no params name).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/task.hpp"

namespace tessarin::api {

// A folder's place on disk: its checkout's top level and git folder, or
// the plain folder (no git folder). Canonical where the folder exists.
struct DiskPlace {
  std::filesystem::path root;
  std::optional<std::filesystem::path> git_dir;
  // The common git folder the reading found the git folder naming (a
  // linked worktree's `commondir`), judged with it: git is given this one,
  // never one read again later. Absent where the reading did not say (the
  // plain folder; git then reads the git folder's own `commondir`).
  std::optional<std::filesystem::path> common_dir = std::nullopt;
  bool is_checkout() const noexcept { return git_dir.has_value(); }
  friend bool operator==(const DiskPlace&, const DiskPlace&) = default;
};

struct NamedPlace {
  std::string named;  // as the params (or the registry row they name) spelled it
  DiskPlace place;
};

inline const DiskPlace* place_named(const std::vector<NamedPlace>& places, std::string_view named) {
  for (const auto& p : places)
    if (p.named == named) return &p.place;
  return nullptr;
}

struct DoorFindings {
  std::vector<NamedPlace> places;
  // The place of a checkout's folder when it lies within the caller's
  // bounds, read and judged as the door reads and judges a checkout a call
  // names (its git folder too); none outside. Empty for a caller without
  // bounds (the window).
  std::function<rt::Awaitable<std::optional<DiskPlace>>(std::string folder)> within_bounds;

  const DiskPlace* place_of(std::string_view named) const { return place_named(places, named); }
};

}  // namespace tessarin::api
