/*
 * Reads and edits the sidebar: its pins, its sections and the chats in them. A chat's place is
 * spread over a row in "sidebarPins" and one in "sidebarLocations", and sidebar_location settles
 * between them by field clock, so the order in which writes are stamped matters throughout.
 * Changes enter through apply_sidebar_pin_change or apply_sidebar_section_change, which check the
 * request, mark the sidebar initialized and queue upserts on the document. Positions are order
 * keys: order_key_for_move makes one between two neighbours and returns it with the stamp it was
 * made with, and both must be written together.
 */
#include "doc/registry/sidebar.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/error.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "proto/sidebar_pins.hpp"

namespace tessarin::registry {

namespace {

namespace keys = proto::sidebar_pins;

constexpr std::string_view pins_key = "sidebarPins";
constexpr std::string_view locations = "sidebarLocations";
constexpr std::string_view sections_key = "sidebarSections";
constexpr std::string_view pinned_location = "pinned";
constexpr std::size_t max_section_name_chars = 120;

const json::Value* field(const RegistryRow& row, const char* name) {
  auto it = row.fields.find(name);
  return it == row.fields.end() ? nullptr : &it->second;
}
const std::string* clock_of(const RegistryRow& row, const char* name) {
  auto it = row.clocks.find(name);
  return it == row.clocks.end() ? nullptr : &it->second.str();
}
// A value of another type counts as absent, so callers have one missing case to handle.
std::optional<std::string> string_field(const RegistryRow& row, const char* name) {
  const json::Value* v = field(row, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}
bool is_true(const RegistryRow& row, const char* name) {
  const json::Value* v = field(row, name);
  return v && v->is_bool() && v->as_bool();
}
// An invalid key is treated like a missing one. The entry then sorts among the keyless ones, and
// in a section or the section list it gets a fresh key at the next move.
std::optional<std::string> usable_key(const RegistryRow& row) {
  auto key = string_field(row, "orderKey");
  if (key && keys::is_valid_key(*key)) return key;
  return std::nullopt;
}

// A refused change: a document error that shows the user's text.
std::unexpected<Error> refuse(std::string_view message) { return fail(Error::schema(std::string(message))); }

// Keyed entries first by key then id, then keyless ones by id.
void sort_entries(std::vector<OrderedEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const OrderedEntry& a, const OrderedEntry& b) {
    // Keyless entries form the tail of the list, which order_key_for_move relies on when it
    // extends the keys from the greatest one onwards.
    if (a.order_key.has_value() != b.order_key.has_value()) return a.order_key.has_value();
    if (a.order_key && *a.order_key != *b.order_key) return *a.order_key < *b.order_key;
    return a.id < b.id;
  });
}

void queue_upsert(RegistryDoc& doc, std::string_view table, std::string_view id, FieldMap set) {
  doc.queue_row_op(std::string(table), std::string(id), RowOpKind::Upsert, std::move(set));
}

// An upsert stamped with a stamp taken earlier (the one its key was made with).
void push_upsert(RegistryDoc& doc, std::string_view table, std::string_view id, FieldMap set, std::string stamp) {
  std::vector<RowOp> ops;
  // With no `clocks`, each field in `set` takes `hlc`. That puts a location and its order key on
  // the same stamp, which section_members accepts as belonging together.
  ops.push_back(RowOp{.kind = std::string(table), .id = std::string(id), .op = RowOpKind::Upsert,
                      .set = std::move(set), .hlc = std::move(stamp), .clocks = std::nullopt});
  doc.push_batches(std::move(ops));
}

// "pinned" is kept back because locations share one field: a section with that id could not be
// told from the pins. The empty location, meaning neither pinned nor in a section, is already
// refused by is_sidebar_id.
bool is_section_id(std::string_view id) { return is_sidebar_id(id) && id != pinned_location; }
bool opt_sidebar_id(const std::optional<std::string>& id) { return !id || is_sidebar_id(*id); }
bool opt_section_id(const std::optional<std::string>& id) { return !id || is_section_id(*id); }

Result<void> create_section(RegistryDoc& doc, const std::string& id, const std::string& name) {
  // This asks for the row, not for section_exists, so an id whose section was flagged deleted also
  // returns here. Creating it again succeeds without bringing the section back.
  if (doc.row_value(sections_key, id)) return {};
  // The creation time is a clock stamp, not a date. sidebar_sections compares it as text to order
  // sections that have no order key yet.
  std::string stamp = doc.next_hlc();
  queue_upsert(doc, sections_key, id,
               FieldMap{{"name", json::Value(name)},
                        {"collapsed", json::Value(false)},
                        {"deleted", json::Value(false)},
                        {"createdAt", json::Value(std::move(stamp))}});
  return {};
}

void collapse_section(RegistryDoc& doc, const std::string& id, bool collapsed) {
  // Without this check the upsert would write a row holding nothing but `collapsed` for an id that
  // was never created.
  if (!section_exists(doc, id)) return;
  doc.observe_row_clock(sections_key, id);
  queue_upsert(doc, sections_key, id, FieldMap{{"collapsed", json::Value(collapsed)}});
}

Result<void> assign(RegistryDoc& doc, const SectionAssign& change) {
  if (change.section_id && !section_exists(doc, *change.section_id)) return refuse("Section no longer exists");
  if (!doc.row_exists("chats", change.session_id)) return refuse("Session no longer exists");
  doc.observe_row_clock(pins_key, change.session_id);
  // The pin is cleared before the location is written. sidebar_location follows the newer of the
  // two fields, so the location has to be the later write to take effect.
  queue_upsert(doc, pins_key, change.session_id, FieldMap{{"pinned", json::Value(false)}});
  if (!change.section_id) {
    set_sidebar_location(doc, change.session_id, "");
    return {};
  }
  if (auto placed = place_in_section(doc, change.session_id, *change.section_id, change.after, change.before);
      !placed)
    return placed;
  // The section that receives the chat is expanded, even if it was collapsed before.
  collapse_section(doc, *change.section_id, false);
  return {};
}

Result<void> import_sections(RegistryDoc& doc, const SectionImport& change) {
  for (const auto& section : change.sections) {
    // A section that already has a row is passed over whole, chats included, so importing the same
    // list again does not undo later edits.
    if (doc.row_value(sections_key, section.id)) continue;
    if (auto created = create_section(doc, section.id, section.name); !created) return created;
    for (const auto& chat : section.session_ids) {
      // An existing place wins over the import: a chat with a location row or a pin keeps it, and
      // a chat that is gone is skipped without failing the rest.
      if (doc.row_value(locations, chat)) continue;
      const auto pins = sidebar_pins(doc);
      if (std::any_of(pins.begin(), pins.end(), [&](const OrderedEntry& e) { return e.id == chat; })) continue;
      if (!doc.row_exists("chats", chat)) continue;
      // With no neighbours given, each chat goes to the end, which keeps the order of the imported
      // list.
      if (auto placed = place_in_section(doc, chat, section.id, std::nullopt, std::nullopt); !placed) return placed;
    }
    collapse_section(doc, section.id, section.collapsed);
  }
  return {};
}

Result<void> move_section(RegistryDoc& doc, const SectionMove& change) {
  if (!section_exists(doc, change.id)) return {};
  // The row's clock is observed before order_key_for_move takes the stamp that this write will
  // carry.
  doc.observe_row_clock(sections_key, change.id);
  std::vector<OrderedEntry> entries;
  for (auto& s : sidebar_sections(doc)) entries.push_back(OrderedEntry{s.row.id, std::move(s.order_key)});
  auto placed = order_key_for_move(doc, sections_key, std::move(entries), change.id, change.after, change.before);
  if (!placed) return fail(std::move(placed.error()));
  push_upsert(doc, sections_key, change.id, FieldMap{{"orderKey", json::Value(std::move(placed->first))}},
              std::move(placed->second));
  return {};
}

}  // namespace

bool is_sidebar_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '@' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Length is counted in code points, not bytes: 120 two-byte letters pass although they take 240
// bytes. An empty name fails because `blank` is never cleared.
bool is_section_name(std::string_view name) {
  std::size_t chars = 0;
  bool blank = true;
  for (std::size_t i = 0; i < name.size();) {
    const auto cp = text::code_point_at(name, i);
    if (!text::is_white_space(cp.value)) blank = false;
    i += cp.size;
    ++chars;
  }
  return !blank && chars <= max_section_name_chars;
}

// Only the row's presence counts; the value of its `initialized` field is not read.
bool sidebar_pins_initialized(const RegistryDoc& doc) { return doc.row_exists("preferences", "sidebarPins"); }

std::string sidebar_location(const RegistryDoc& doc, std::string_view chat_id,
                             const std::optional<RegistryRow>& pins_row) {
  if (auto location = doc.row_value(locations, chat_id)) {
    if (const std::string* l = clock_of(*location, "location")) {
      const std::string* pinned = pins_row ? clock_of(*pins_row, "pinned") : nullptr;
      // On equal clocks the location wins. With a location stamped 5 and a pin stamped 7, the pins
      // row decides; with 7 and 7, or with no `pinned` clock, the location does. A location that
      // is not a string then reads as empty.
      if (!pinned || !(*l < *pinned)) return string_field(*location, "location").value_or("");
    }
  }
  // The pins row can only say pinned or nowhere, so a section is never the answer on this path.
  if (pins_row) return is_true(*pins_row, "pinned") ? std::string(pinned_location) : std::string();
  return {};
}

std::vector<OrderedEntry> sidebar_pins(const RegistryDoc& doc) {
  std::vector<OrderedEntry> entries;
  for (auto& row : doc.table_rows(pins_key)) {
    std::optional<RegistryRow> pins_row(std::move(row));
    if (sidebar_location(doc, pins_row->id, pins_row) != pinned_location) continue;
    auto key = usable_key(*pins_row);
    // A pin without a usable key is left out altogether, unlike a section member, which is kept
    // and sorted last.
    if (!key) continue;
    entries.push_back(OrderedEntry{pins_row->id, std::move(key)});
  }
  sort_entries(entries);
  return entries;
}

std::vector<OrderedEntry> section_members(const RegistryDoc& doc, std::string_view section_id) {
  std::vector<OrderedEntry> entries;
  for (const auto& row : doc.table_rows(locations)) {
    if (sidebar_location(doc, row.id, doc.row_value(pins_key, row.id)) != section_id) continue;
    auto key = usable_key(row);
    if (const std::string* location_clock = clock_of(row, "location")) {
      const std::string* key_clock = clock_of(row, "orderKey");
      // set_sidebar_location writes the location without a key, so an old key may remain on the
      // row. For example, a key stamped 4 beside a location stamped 6 was made for another list
      // and is dropped, while place_in_section stamps both alike and its key stays.
      if (!key_clock || *key_clock < *location_clock) key.reset();  // keyed for an earlier location
    }
    entries.push_back(OrderedEntry{row.id, std::move(key)});
  }
  sort_entries(entries);
  return entries;
}

std::vector<SectionRow> sidebar_sections(const RegistryDoc& doc) {
  std::vector<SectionRow> sections;
  for (auto& row : doc.table_rows(sections_key)) {
    // Deleted sections keep their rows with a flag, so every reader has to filter on it.
    if (is_true(row, "deleted")) continue;
    auto key = usable_key(row);
    sections.push_back(SectionRow{std::move(row), std::move(key)});
  }
  std::sort(sections.begin(), sections.end(), [](const SectionRow& a, const SectionRow& b) {
    if (a.order_key.has_value() != b.order_key.has_value()) return a.order_key.has_value();
    // Both sides are keyed here or neither is, since the line above settled the mixed case.
    if (a.order_key) {
      if (*a.order_key != *b.order_key) return *a.order_key < *b.order_key;
      return a.row.id < b.row.id;
    }
    const auto ca = string_field(a.row, "createdAt");
    const auto cb = string_field(b.row, "createdAt");
    if (ca != cb) return ca < cb;  // a missing creation stamp sorts first
    return a.row.id < b.row.id;
  });
  return sections;
}

bool section_exists(const RegistryDoc& doc, std::string_view section_id) {
  auto row = doc.row_value(sections_key, section_id);
  return row && !is_true(*row, "deleted");
}

std::optional<SidebarLayout> read_sidebar(const RegistryDoc& doc) {
  // No layout is not the same as an empty one: it means that the sidebar has never been
  // initialized.
  if (!sidebar_pins_initialized(doc)) return std::nullopt;
  SidebarLayout layout;
  for (auto& pin : sidebar_pins(doc)) layout.pinned.push_back(std::move(pin.id));
  for (const auto& section : sidebar_sections(doc)) {
    auto name = string_field(section.row, "name");
    // A section without a readable name is left out, and its chats are then not listed under any
    // section.
    if (!name) continue;
    SidebarSection shown{.id = section.row.id, .name = std::move(*name), .session_ids = {}, .collapsed = false};
    if (const json::Value* c = field(section.row, "collapsed"); c && c->is_bool()) shown.collapsed = c->as_bool();
    for (auto& member : section_members(doc, section.row.id)) shown.session_ids.push_back(std::move(member.id));
    layout.sections.push_back(std::move(shown));
  }
  return layout;
}

void mark_sidebar_pins_initialized(RegistryDoc& doc) {
  if (sidebar_pins_initialized(doc)) return;
  queue_upsert(doc, "preferences", "sidebarPins", FieldMap{{"initialized", json::Value(true)}});
}

void set_sidebar_location(RegistryDoc& doc, std::string_view chat_id, std::string location) {
  // Both rows are observed because sidebar_location weighs their clocks against each other; a
  // location stamped older than the pin would lose to it.
  doc.observe_row_clock(locations, chat_id);
  doc.observe_row_clock(pins_key, chat_id);
  queue_upsert(doc, locations, chat_id, FieldMap{{"location", json::Value(std::move(location))}});
}

Result<std::pair<std::string, std::string>> order_key_for_move(RegistryDoc& doc, std::string_view table,
                                                               std::vector<OrderedEntry> entries,
                                                               std::string_view moved_id,
                                                               const std::optional<std::string>& after,
                                                               const std::optional<std::string>& before) {
  // The moved entry is taken out first so that it cannot serve as its own neighbour. If `before`
  // or `after` names it, that neighbour counts as not found.
  std::erase_if(entries, [&](const OrderedEntry& e) { return e.id == moved_id; });

  // A new key needs keyed neighbours, so missing keys are filled in first. With A keyed and B and
  // C keyless, B gets a key after A's and C one after B's, which keeps the order the list was
  // shown in.
  if (std::any_of(entries.begin(), entries.end(), [](const OrderedEntry& e) { return !e.order_key; })) {
    std::optional<std::string> base;
    // The list arrives sorted, so the first key met from the back is the greatest.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->order_key) {
        base = it->order_key;
        break;
      }
    // When no key fits after the greatest one, re-key the whole list.
    const bool room_after = keys::key_between(base, std::nullopt, "probe").has_value();
    // An empty bound starts the keys afresh, and the loop below then replaces the existing ones as
    // well.
    std::optional<std::string> bound = room_after ? base : std::nullopt;
    for (auto& entry : entries) {
      if (room_after && entry.order_key) continue;
      // Observing comes before the stamp is taken: in the locations table, a key stamped older
      // than the row's location would be discarded again by section_members.
      doc.observe_row_clock(table, entry.id);
      std::string stamp = doc.next_hlc();
      auto key = keys::key_between(bound, std::nullopt, stamp);
      if (!key) return refuse(key.error().message());
      push_upsert(doc, table, entry.id, FieldMap{{"orderKey", json::Value(*key)}}, std::move(stamp));
      entry.order_key = *key;
      bound = std::move(*key);
    }
  }

  std::size_t position = entries.size();
  auto find = [&](const std::string& id) {
    return std::find_if(entries.begin(), entries.end(), [&](const OrderedEntry& e) { return e.id == id; });
  };
  // `before` takes precedence over `after`, and if neither is in the list the entry goes to the
  // end. In [a, b, c], `after` = a gives position 1, so the key falls between those of a and b.
  if (before && find(*before) != entries.end()) {
    position = static_cast<std::size_t>(find(*before) - entries.begin());
  } else if (after && find(*after) != entries.end()) {
    position = static_cast<std::size_t>(find(*after) - entries.begin()) + 1;
  }
  // A missing bound leaves that side open, as at the start or end of the list.
  const std::optional<std::string> lo = position > 0 ? entries[position - 1].order_key : std::nullopt;
  const std::optional<std::string> hi = position < entries.size() ? entries[position].order_key : std::nullopt;
  std::string stamp = doc.next_hlc();
  auto key = keys::key_between(lo, hi, stamp);
  if (!key) return refuse(key.error().message());
  // The caller must write the key under this very stamp, since the key was made from it.
  return std::pair{std::move(*key), std::move(stamp)};
}

Result<void> place_in_section(RegistryDoc& doc, std::string_view chat_id, std::string_view section_id,
                              const std::optional<std::string>& after, const std::optional<std::string>& before) {
  doc.observe_row_clock(locations, chat_id);
  doc.observe_row_clock(pins_key, chat_id);
  // The chat need not be a member yet: a move within the section and an arrival from elsewhere
  // take the same path.
  auto placed = order_key_for_move(doc, locations, section_members(doc, section_id), chat_id, after, before);
  if (!placed) return fail(std::move(placed.error()));
  push_upsert(doc, locations, chat_id,
              FieldMap{{"location", json::Value(std::string(section_id))},
                       {"orderKey", json::Value(std::move(placed->first))}},
              std::move(placed->second));
  return {};
}

Result<void> apply_sidebar_section_change(RegistryDoc& doc, const SidebarSectionChange& change) {
  // Every action checks its own fields before anything is written.
  const bool valid = std::visit(
      [](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SectionCreate> || std::is_same_v<C, SectionRename>) {
          return is_section_id(c.id) && is_section_name(c.name);
        } else if constexpr (std::is_same_v<C, SectionCollapse> || std::is_same_v<C, SectionDelete>) {
          return is_section_id(c.id);
        } else if constexpr (std::is_same_v<C, SectionAssign>) {
          return is_sidebar_id(c.session_id) && opt_section_id(c.section_id) && opt_sidebar_id(c.after) &&
                 opt_sidebar_id(c.before);
        } else if constexpr (std::is_same_v<C, SectionImport>) {
          return std::all_of(c.sections.begin(), c.sections.end(), [](const SidebarSection& s) {
            return is_section_id(s.id) && is_section_name(s.name) &&
                   std::all_of(s.session_ids.begin(), s.session_ids.end(),
                               [](const std::string& id) { return is_sidebar_id(id); });
          });
        } else {
          return is_section_id(c.id) && opt_section_id(c.after) && opt_section_id(c.before);
        }
      },
      static_cast<const SidebarSectionChange::variant&>(change));
  if (!valid) {
    // Indexed by the position of the alternative in the variant, so the order here must follow the
    // order there. Adding or moving an alternative needs the same change in this table.
    static constexpr const char* refusals[] = {"Invalid section name or ID", "Invalid section name or ID",
                                                "Invalid section ID",         "Invalid section ID",
                                                "Invalid section membership", "Invalid section import",
                                                "Invalid section move"};
    return refuse(refusals[change.index()]);
  }
  mark_sidebar_pins_initialized(doc);

  return std::visit(
      [&](const auto& c) -> Result<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SectionCreate>) {
          return create_section(doc, c.id, c.name);
        } else if constexpr (std::is_same_v<C, SectionRename>) {
          // Renaming a section that is gone succeeds and writes nothing, so a late rename cannot
          // leave a row behind.
          if (section_exists(doc, c.id)) {
            doc.observe_row_clock(sections_key, c.id);
            queue_upsert(doc, sections_key, c.id, FieldMap{{"name", json::Value(c.name)}});
          }
          return {};
        } else if constexpr (std::is_same_v<C, SectionCollapse>) {
          collapse_section(doc, c.id, c.collapsed);
          return {};
        } else if constexpr (std::is_same_v<C, SectionDelete>) {
          doc.observe_row_clock(sections_key, c.id);
          // Only the flag is written. The location rows of the members still name the section, but
          // read_sidebar no longer visits it, so those chats appear in no section.
          queue_upsert(doc, sections_key, c.id, FieldMap{{"deleted", json::Value(true)}});
          return {};
        } else if constexpr (std::is_same_v<C, SectionAssign>) {
          return assign(doc, c);
        } else if constexpr (std::is_same_v<C, SectionImport>) {
          return import_sections(doc, c);
        } else {
          return move_section(doc, c);
        }
      },
      static_cast<const SidebarSectionChange::variant&>(change));
}

Result<void> apply_sidebar_pin_change(RegistryDoc& doc, const SidebarPinChange& change) {
  if (const auto* section = std::get_if<SectionPinChange>(&change))
    return apply_sidebar_section_change(doc, section->change);

  const bool is_pin = std::holds_alternative<PinSession>(change);
  const bool is_unpin = std::holds_alternative<UnpinSession>(change);
  std::string chat;
  std::optional<std::string> after;
  std::optional<std::string> before;
  if (const auto* pin = std::get_if<PinSession>(&change)) {
    chat = pin->session_id;
    after = pin->after;
    before = pin->before;
  } else if (const auto* move = std::get_if<MovePin>(&change)) {
    chat = move->session_id;
    after = move->after;
    before = move->before;
  } else {
    chat = std::get<UnpinSession>(change).session_id;
  }
  // Only the chat's own id is checked for form; `after` and `before` are merely compared with the
  // pinned ids, and an unknown one has no effect.
  if (!is_sidebar_id(chat)) return refuse("Invalid pinned session ID");

  std::vector<std::string> pinned;
  if (auto layout = read_sidebar(doc)) pinned = std::move(layout->pinned);
  const bool was_pinned = std::find(pinned.begin(), pinned.end(), chat) != pinned.end();
  if (is_pin) {
    // The limit applies to new pins only. Pinning a chat that is already pinned passes at the
    // limit too and acts as a move.
    if (!was_pinned && pinned.size() >= max_pins) return refuse("You can pin up to 200 sessions");
    if (!doc.row_exists("chats", chat)) return refuse("Session no longer exists");
  }

  mark_sidebar_pins_initialized(doc);
  doc.observe_row_clock(locations, chat);
  doc.observe_row_clock(pins_key, chat);

  if (is_unpin) {
    if (was_pinned) set_sidebar_location(doc, chat, "");
    queue_upsert(doc, pins_key, chat, FieldMap{{"pinned", json::Value(false)}});
    return {};
  }
  // Moving a chat that is not pinned does nothing and is no error.
  if (!is_pin && !was_pinned) return {};

  // Erased before any iterator is taken, since erasing would invalidate it. Moving c before b in
  // [a, b, c] leaves [a, b], gives index 1 and ends as [a, c, b], with the key between those of a
  // and b.
  std::erase(pinned, chat);
  auto at = pinned.end();
  if (before && std::find(pinned.begin(), pinned.end(), *before) != pinned.end()) {
    at = std::find(pinned.begin(), pinned.end(), *before);
  } else if (after && std::find(pinned.begin(), pinned.end(), *after) != pinned.end()) {
    at = std::find(pinned.begin(), pinned.end(), *after) + 1;
  }
  // The index is taken before the insertion, after which `at` may no longer be valid.
  const auto index = static_cast<std::size_t>(at - pinned.begin());
  pinned.insert(at, chat);

  std::unordered_map<std::string, std::string> key_of;
  for (auto& entry : sidebar_pins(doc))
    if (entry.order_key) key_of.emplace(std::move(entry.id), std::move(*entry.order_key));
  auto neighbour_key = [&](std::size_t i) -> std::optional<std::string> {
    auto it = key_of.find(pinned[i]);
    if (it == key_of.end()) return std::nullopt;
    return it->second;
  };
  const auto lo = index > 0 ? neighbour_key(index - 1) : std::nullopt;
  const auto hi = index + 1 < pinned.size() ? neighbour_key(index + 1) : std::nullopt;
  std::string stamp = doc.next_hlc();
  auto key = keys::key_between(lo, hi, stamp);
  if (!key) return refuse(key.error().message());

  FieldMap set{{"orderKey", json::Value(std::move(*key))}};
  // A plain move writes the order key alone and leaves the `pinned` field and the location with
  // their old clocks.
  if (is_pin) {
    set.emplace("pinned", json::Value(true));
    // The location is written as well, because an older section placement could otherwise outweigh
    // the pin. Both rows then say pinned, whichever clock is newer.
    set_sidebar_location(doc, chat, std::string(pinned_location));
  }
  push_upsert(doc, pins_key, chat, std::move(set), std::move(stamp));
  return {};
}

}  // namespace tessarin::registry
