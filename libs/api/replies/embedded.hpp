// Members that the items of other streams embed: the `files` of a git status
// item, the `viewport` of a design request, and the two members written from
// lower records, which a containing record declares as
//
//   std::optional<doc::QueueDeliveryGate> delivery_gate;        // "deliveryGate", optional, write_null
//   std::optional<registry::ChangeRequestSummary> summary;      // under the caller's name, optional, write_null
//
// so that an absent gate or summary is written as null.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json/record.hpp"

namespace tessarin::api {

// How a file differs in the index or the working tree.
enum class GitChangeKind : std::uint8_t {
  Unchanged,
  Added,
  Modified,
  Deleted,
  Renamed,
  Copied,
  Unmerged,
  Untracked,
  TypeChanged,
};
TESSARIN_JSON_ENUM(GitChangeKind, (Unchanged, "unchanged"), (Added, "added"), (Modified, "modified"),
                   (Deleted, "deleted"), (Renamed, "renamed"), (Copied, "copied"), (Unmerged, "unmerged"),
                   (Untracked, "untracked"), (TypeChanged, "typeChanged"));

// One entry of a git status item's `files`.
struct GitFileStatus {
  std::string path;
  std::optional<std::string> old_path;  // the path before a rename or copy
  GitChangeKind index = GitChangeKind::Unchanged;
  GitChangeKind worktree = GitChangeKind::Unchanged;
  friend bool operator==(const GitFileStatus&, const GitFileStatus&) = default;
};
TESSARIN_JSON_RECORD(GitFileStatus, "GitFileStatus",
  (path, "path", required),
  (old_path, "oldPath", optional, write_null),
  (index, "index", required),
  (worktree, "worktree", required));

enum class ViewportPreset : std::uint8_t { Fit, Desktop, Tablet, Mobile };
TESSARIN_JSON_ENUM(ViewportPreset, (Fit, "fit"), (Desktop, "desktop"), (Tablet, "tablet"), (Mobile, "mobile"));

// A named size or a width in pixels; a request without one holds none and
// its member is written as null (std::optional<Viewport> with write_null).
struct Viewport : std::variant<ViewportPreset, std::uint32_t> {
  using variant::variant;
  friend bool operator==(const Viewport& a, const Viewport& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
TESSARIN_JSON_UNTAGGED(Viewport, "Viewport");

}  // namespace tessarin::api
