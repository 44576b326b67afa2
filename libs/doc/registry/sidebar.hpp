// The sidebar's arrangement of chats: up to 200 ordered pins and named,
// collapsible, ordered sections, kept as rows of the registry tables
// "sidebarPins", "sidebarLocations" and "sidebarSections" plus the marker row
// ("preferences", "sidebarPins"), so that it replicates field by field like
// every registry row. A session id here is always a chat id.
//
// Every function runs with the replica's lock held by the caller and never
// waits. A refused change is a document error, "schema: " and the text the
// user sees; nothing queued before the refusal is taken back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doc/registry/doc.hpp"

namespace tessarin::registry {

// ---- Records ----

struct OrderedEntry {
  std::string id;
  std::optional<std::string> order_key;
  friend bool operator==(const OrderedEntry&, const OrderedEntry&) = default;
};

// `session_ids` is the one snake-case key of the sidebar's forms.
struct SidebarSection {
  std::string id;
  std::string name;
  std::vector<std::string> session_ids;
  bool collapsed = false;
  friend bool operator==(const SidebarSection&, const SidebarSection&) = default;
};
TESSARIN_JSON_RECORD(SidebarSection, "SidebarSection",
  (id, "id", required),
  (name, "name", required),
  (session_ids, "session_ids", defaulted),
  (collapsed, "collapsed", defaulted));

struct SidebarLayout {
  std::vector<std::string> pinned;
  std::vector<SidebarSection> sections;
  friend bool operator==(const SidebarLayout&, const SidebarLayout&) = default;
};

// A "sidebarSections" row with its usable ordering key.
struct SectionRow {
  RegistryRow row;
  std::optional<std::string> order_key;
};

// ---- Change records ----
// The declared names are wire behaviour: errors of the array form print
// them ("struct variant SidebarPinChange::Pin with 3 elements").

struct SectionCreate {
  std::string id;
  std::string name;
};
TESSARIN_JSON_RECORD(SectionCreate, "Create", (id, "id", required), (name, "name", required));
struct SectionRename {
  std::string id;
  std::string name;
};
TESSARIN_JSON_RECORD(SectionRename, "Rename", (id, "id", required), (name, "name", required));
struct SectionCollapse {
  std::string id;
  bool collapsed = false;
};
TESSARIN_JSON_RECORD(SectionCollapse, "Collapse", (id, "id", required), (collapsed, "collapsed", required));
struct SectionDelete {
  std::string id;
};
TESSARIN_JSON_RECORD(SectionDelete, "Delete", (id, "id", required));
struct SectionAssign {
  std::string session_id;
  std::optional<std::string> section_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
};
TESSARIN_JSON_RECORD(SectionAssign, "Assign",
  (session_id, "sessionId", required),
  (section_id, "sectionId", optional),
  (after, "after", default_absent),
  (before, "before", default_absent));
struct SectionImport {
  std::vector<SidebarSection> sections;
};
TESSARIN_JSON_RECORD(SectionImport, "Import", (sections, "sections", required));
struct SectionMove {
  std::string id;
  std::optional<std::string> after;
  std::optional<std::string> before;
};
TESSARIN_JSON_RECORD(SectionMove, "Move",
  (id, "id", required),
  (after, "after", default_absent),
  (before, "before", default_absent));

struct SidebarSectionChange
    : std::variant<SectionCreate, SectionRename, SectionCollapse, SectionDelete, SectionAssign, SectionImport,
                   SectionMove> {
  using variant::variant;
};
TESSARIN_JSON_UNION(SidebarSectionChange, "SidebarSectionChange", "action",
  (SectionCreate, "create"), (SectionRename, "rename"), (SectionCollapse, "collapse"), (SectionDelete, "delete"),
  (SectionAssign, "assign"), (SectionImport, "import"), (SectionMove, "move"));

struct PinSession {
  std::string session_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
};
TESSARIN_JSON_RECORD(PinSession, "Pin",
  (session_id, "sessionId", required),
  (after, "after", optional),
  (before, "before", optional));
struct MovePin {
  std::string session_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
};
TESSARIN_JSON_RECORD(MovePin, "Move",
  (session_id, "sessionId", required),
  (after, "after", optional),
  (before, "before", optional));
struct UnpinSession {
  std::string session_id;
};
TESSARIN_JSON_RECORD(UnpinSession, "Unpin", (session_id, "sessionId", required));
struct SectionPinChange {
  SidebarSectionChange change;
};
TESSARIN_JSON_RECORD(SectionPinChange, "Section", (change, "change", required));

struct SidebarPinChange : std::variant<PinSession, MovePin, UnpinSession, SectionPinChange> {
  using variant::variant;
};
TESSARIN_JSON_UNION(SidebarPinChange, "SidebarPinChange", "action",
  (PinSession, "pin"), (MovePin, "move"), (UnpinSession, "unpin"), (SectionPinChange, "section"));

// ---- Checks ----

inline constexpr std::size_t max_pins = 200;
// 1 to 256 bytes of ASCII letters, digits and _ . : @ / -.
bool is_sidebar_id(std::string_view id);
// Not blank once trimmed of Unicode white space, at most 120 characters.
bool is_section_name(std::string_view name);

// ---- Readers ----

bool sidebar_pins_initialized(const RegistryDoc& doc);
// "pinned", a section id, or "" (neither); the location row wins over the
// pins row unless the pin flag was written later.
std::string sidebar_location(const RegistryDoc& doc, std::string_view chat_id,
                             const std::optional<RegistryRow>& pins_row);
std::vector<OrderedEntry> sidebar_pins(const RegistryDoc& doc);
std::vector<OrderedEntry> section_members(const RegistryDoc& doc, std::string_view section_id);
std::vector<SectionRow> sidebar_sections(const RegistryDoc& doc);
bool section_exists(const RegistryDoc& doc, std::string_view section_id);
// None until the first sidebar change passed its checks on some device.
std::optional<SidebarLayout> read_sidebar(const RegistryDoc& doc);

// ---- Writes ----

void mark_sidebar_pins_initialized(RegistryDoc& doc);
void set_sidebar_location(RegistryDoc& doc, std::string_view chat_id, std::string location);
// The new key of `moved_id` placed before `before` (else after `after`,
// else at the end) among `entries`, and the stamp to write it under. Keyless
// entries are keyed first.
Result<std::pair<std::string, std::string>> order_key_for_move(RegistryDoc& doc, std::string_view table,
                                                               std::vector<OrderedEntry> entries,
                                                               std::string_view moved_id,
                                                               const std::optional<std::string>& after,
                                                               const std::optional<std::string>& before);
Result<void> place_in_section(RegistryDoc& doc, std::string_view chat_id, std::string_view section_id,
                              const std::optional<std::string>& after, const std::optional<std::string>& before);

Result<void> apply_sidebar_pin_change(RegistryDoc& doc, const SidebarPinChange& change);
Result<void> apply_sidebar_section_change(RegistryDoc& doc, const SidebarSectionChange& change);

}  // namespace tessarin::registry
