/*
 * Expands the method list into one constant table and answers lookups from it by name or by
 * enumerator. Name lookups rely on the rows being sorted, enumerator lookups on each row standing
 * at its enumerator's number. Compile-time checks hold the list to both rules, so a misplaced row
 * stops the build instead of misdirecting calls.
 */
#include "api/methods/method_catalog.hpp"

#include <algorithm>
#include <array>

namespace tessarin::api {

namespace {

// More rows than `method_count` do not compile; fewer leave empty rows at the end, whose empty
// names fail the sort check.
constexpr std::array<MethodInfo, method_count> rows = {{
#define ROW(name_, family_, routing_, reply_, relay_, deadline_, startup_, remote_, agent_, mesh_, peer_rows_,      \
            activity_, traits_, target_)                                                                          \
  MethodInfo{#name_,           Method::name_,           MethodFamily::family_, Routing::routing_,                    \
             ReplyKind::reply_, RelayKind::relay_,      deadline_,             StartupRole::startup_,                \
             RemoteUse::remote_, local_only_hook(RemoteUse::remote_), AgentUse::agent_, MeshCheck::mesh_,          \
             PeerRows::peer_rows_, RunnerActivity::activity_, static_cast<std::uint8_t>(traits_),   \
             TargetKind::target_},
#include "api/methods/method_list.inc"
#undef ROW
}};

// The strict comparison rejects repeats as well as disorder: "ListDrives" must precede
// "ListFolders", since D sorts before F.
constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (!(rows[i - 1].name < rows[i].name)) return false;
  return true;
}
static_assert(sorted_by_name(), "method_list.inc must stay sorted by name, without repeats");

// Guards the direct indexing in `method_info`: the row at index 3 must hold the enumerator
// numbered 3.
constexpr bool enum_matches_rows() {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (static_cast<std::size_t>(rows[i].method) != i) return false;
  return true;
}
static_assert(enum_matches_rows());

// A row that agents or paired devices may reach says what it reaches.
constexpr bool open_rows_name_targets() {
  for (const auto& row : rows)
    if ((agent_may_call(row.agent) || paired_device_may_call(row.remote)) && row.target == TargetKind::Unnamed)
      return false;
  return true;
}
static_assert(open_rows_name_targets(), "every row open to agents or paired devices names its target");

}  // namespace

const MethodInfo* find_method(std::string_view name) noexcept {
  // Sorted rows: a binary search is about eight short comparisons and
  // allocates nothing.
  auto it = std::lower_bound(rows.begin(), rows.end(), name,
                             [](const MethodInfo& row, std::string_view n) { return row.name < n; });
  // lower_bound gives the first name not less than the one asked for, which may be a different
  // method, hence the equality test.
  if (it == rows.end() || it->name != name) return nullptr;
  return &*it;
}

const MethodInfo& method_info(Method m) noexcept { return rows[static_cast<std::size_t>(m)]; }

std::span<const MethodInfo> all_methods() noexcept { return rows; }

std::string_view family_name(MethodFamily f) noexcept {
  // Indexed by enumerator, so the order must follow MethodFamily. A missing last name would still
  // compile and read as empty text.
  static constexpr std::array<std::string_view, family_count> names = {
      "agent_accounts", "agent_updates", "auth", "automations", "chat_rooms", "cloud", "computer_use", "credit",
      "design", "diffs", "dispatch", "dochost", "files", "local_import", "notifications", "previews",
      "registry_room", "remote_access", "remote_peers", "repos", "search", "sessions", "simulators",
      "source_control", "startup", "terminals", "updater", "uploads", "visuals", "voice", "workspace"};
  return names[static_cast<std::size_t>(f)];
}

// An unknown name is relayed as a plain Call, so it needs no error path here.
RelayKind relay_kind(std::string_view name) noexcept {
  const auto* row = find_method(name);
  return row ? relay_kind(*row) : RelayKind::Call;
}

std::uint16_t relay_deadline_s(std::string_view name) noexcept {
  const auto* row = find_method(name);
  // The fallback for a name without a row; known methods get their deadline from the row.
  return row ? relay_deadline_s(*row) : 30;
}

}  // namespace tessarin::api
