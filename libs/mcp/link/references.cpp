/*
 * Turns the text given for a chat, a device or a project into one registry row or id. Each
 * resolver tries an exact id first and looser matches after it, and when a match is not unique it
 * fails with the candidates listed instead of picking one. resolve_project uses resolve_device for
 * its device filter, and both fall back to the local device when nothing is named. The lists of
 * matches hold pointers into the row vectors, which must stay alive and unchanged until the result
 * has been copied out.
 */
#include "mcp/link/references.hpp"

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "mcp/link/engine_reads.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::mcp {

namespace {

template <class Rows, class Show>
std::string joined(const Rows& rows, Show show) {
  std::string out;
  for (const auto* row : rows) {
    if (!out.empty()) out += ", ";
    out += show(*row);
  }
  return out;
}

std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

// The id's first bytes match the prefix without case and the cut falls on
// a character boundary of the id.
bool id_starts_with(std::string_view id, std::string_view prefix) {
  // An id of the same length does not count as a prefix match; resolve_device has compared whole
  // ids, with case, before it comes here.
  if (id.size() <= prefix.size()) return false;
  if (text::next_char_boundary(id, prefix.size()) != prefix.size()) return false;
  return text::starts_with_ignoring_ascii_case(id, prefix);
}

bool is_blank(std::optional<std::string_view> text) { return !text || text::trim(*text).empty(); }

}  // namespace

rt::Awaitable<Result<api::ChatRowReply>> resolve_chat(EngineLink& link, std::string_view reference) {
  // A blank reference is refused before anything is read.
  if (text::trim(reference).empty()) co_return fail("chat is required");
  auto rows = co_await chat_rows(link);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return resolve_chat(*rows, reference);
}

Result<api::ChatRowReply> resolve_chat(const std::vector<api::ChatRowReply>& rows, std::string_view reference) {
  const std::string_view ref = text::trim(reference);
  if (ref.empty()) return fail("chat is required");
  // A pass of its own, so that a full id wins even when it also begins a longer one: "ab12" finds
  // that chat although "ab123" exists.
  for (const auto& row : rows)
    if (row.id == ref) return row;
  std::vector<const api::ChatRowReply*> by_prefix, by_title;
  for (const auto& row : rows) {
    if (row.id.starts_with(ref)) by_prefix.push_back(&row);
    if (row.title && text::equals_ignoring_ascii_case(text::trim(*row.title), ref)) by_title.push_back(&row);
  }
  // A single prefix match comes before any title, and a single title still settles a prefix that
  // several ids share. For "ab" with ids "ab1" and "ab2" and one chat titled "AB", the titled chat
  // is returned.
  if (by_prefix.size() == 1) return *by_prefix.front();
  if (by_title.size() == 1) return *by_title.front();
  auto short_ids = [](const auto& found) { return joined(found, [](const auto& row) { return short_id(row.id); }); };
  if (by_prefix.size() >= 2)
    return fail(fmt::format("{} chats start with {}; be more specific: {}", by_prefix.size(), text::debug_quoted(ref),
                            short_ids(by_prefix)));
  // From here no id starts with the reference, and the titles number either none or at least two.
  if (by_title.empty())
    return fail(fmt::format("no chat matches {} (id, id prefix, or exact title); try list_chats", text::debug_quoted(ref)));
  return fail(
      fmt::format("{} chats are titled {}; use an id: {}", by_title.size(), text::debug_quoted(ref), short_ids(by_title)));
}

rt::Awaitable<Result<std::string>> resolve_device(EngineLink& link, std::optional<std::string_view> reference) {
  // Without a reference the device list is not read; the engine is asked for its own id.
  if (is_blank(reference)) co_return co_await local_device_id(link);
  const std::string_view ref = text::trim(*reference);
  auto rows = co_await device_rows(link);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows)
    if (row.id == ref) co_return row.id;
  auto full_ids = [](const auto& found) { return joined(found, [](const auto& row) { return row.id; }); };
  std::vector<const api::DeviceEntry*> by_name;
  for (const auto& row : *rows)
    if (text::equals_ignoring_ascii_case(row.name, ref)) by_name.push_back(&row);
  // A unique name is taken before id prefixes are looked at, so a device named "abcd" is found
  // even if another device's id starts with those letters.
  if (by_name.size() == 1) co_return by_name.front()->id;
  if (by_name.size() >= 2)
    co_return fail(
        fmt::format("{} devices are named {}; use an id: {}", by_name.size(), text::debug_quoted(ref), full_ids(by_name)));
  // Shorter references are not tried as prefixes: "abc" that is neither an id nor a name goes
  // straight to the error that lists the known devices.
  if (ref.size() >= 4) {
    std::vector<const api::DeviceEntry*> by_prefix;
    for (const auto& row : *rows)
      if (id_starts_with(row.id, ref)) by_prefix.push_back(&row);
    if (by_prefix.size() == 1) co_return by_prefix.front()->id;
    if (by_prefix.size() >= 2)
      co_return fail(fmt::format("{} device ids start with {}; use more of the id: {}", by_prefix.size(),
                                 text::debug_quoted(ref), full_ids(by_prefix)));
  }
  std::vector<const api::DeviceEntry*> all;
  for (const auto& row : *rows) all.push_back(&row);
  co_return fail(fmt::format("no device matches {}; known: {}", text::debug_quoted(ref),
                             joined(all, [](const auto& row) { return fmt::format("{} ({})", row.name, row.id); })));
}

rt::Awaitable<Result<ResolvedProject>> resolve_project(EngineLink& link, std::optional<std::string_view> project,
                                                        std::optional<std::string_view> device) {
  std::optional<std::string> filter;
  if (!is_blank(device)) {
    auto id = co_await resolve_device(link, device);
    if (!id) co_return std::unexpected(std::move(id.error()));
    filter = std::move(*id);
  }
  // An absent project is a valid request for a device alone; a project that is present but blank
  // is refused further down.
  if (!project) {
    if (filter) co_return ResolvedProject{std::nullopt, std::move(*filter)};
    auto local = co_await local_device_id(link);
    if (!local) co_return std::unexpected(std::move(local.error()));
    co_return ResolvedProject{std::nullopt, std::move(*local)};
  }
  auto spaces = co_await space_rows(link);
  if (!spaces) co_return std::unexpected(std::move(spaces.error()));
  const std::string_view ref = text::trim(*project);
  std::vector<const api::SpaceEntry*> candidates;
  // The id is first looked up among the projects of all devices, so that a project on another
  // device is reported as such and not as unknown. Only then are the candidates narrowed to the
  // chosen device.
  if (filter) {
    for (const auto& space : *spaces)
      if (space.id == ref) {
        if (space.device_id != *filter)
          co_return fail(
              fmt::format("project {} belongs to device {}, not device {}", space.id, space.device_id, *filter));
        break;
      }
    for (const auto& space : *spaces)
      if (space.device_id == *filter) candidates.push_back(&space);
  } else {
    for (const auto& space : *spaces) candidates.push_back(&space);
  }
  // Without this refusal a blank reference would be found inside every path and match all
  // candidates by containment.
  if (ref.empty()) co_return fail("project is required");
  for (const auto* space : candidates)
    if (space->id == ref) co_return ResolvedProject{*space, space->device_id};
  // Separators are dropped for paths and names only, after the id comparison, so "/work/app/"
  // matches a project stored as "/work/app".
  const std::string_view wanted = without_trailing_separators(ref);
  std::vector<const api::SpaceEntry*> by_path, by_name, by_containment;
  for (const auto* space : candidates) {
    const std::string_view path = without_trailing_separators(space->path);
    if (path == wanted) by_path.push_back(space);
    if (text::equals_ignoring_ascii_case(proto::name_or_folder_name(space->name, space->path), wanted))
      by_name.push_back(space);
    // Containment respects case, unlike the name comparison above, and one project can stand in
    // several groups.
    if (path.find(wanted) != std::string_view::npos) by_containment.push_back(space);
  }
  // The first group that is not empty decides, and if it holds several projects the later groups
  // are not tried. For "/work/app" with projects "/work/app" and "/work/app2", the path group has
  // one entry and wins, although containment matches both.
  for (const auto* group : {&by_path, &by_name, &by_containment}) {
    if (group->empty()) continue;
    if (group->size() == 1) co_return ResolvedProject{*group->front(), group->front()->device_id};
    co_return fail(fmt::format("{} projects match {}; use an id: {}", group->size(), text::debug_quoted(ref),
                               joined(*group, [](const api::SpaceEntry& space) {
                                 return fmt::format("{} (id {}, device {})", space.path, space.id, space.device_id);
                               })));
  }
  co_return fail(fmt::format("no project matches {} (id, path, or name); try list_projects", text::debug_quoted(ref)));
}

}  // namespace tessarin::mcp
