// Helpers shared by the registry replica tests: a wall clock the test moves,
// short builders for rows and operations, and a log sink that keeps the
// lines written while a test runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/clock.hpp"
#include "doc/registry/doc.hpp"
#include "support/log_capture.hpp"

namespace tessarin::registry::testing {

// A simulated clock whose wall time the test sets; copies share it.
struct ManualWall {
  std::shared_ptr<rt::SimClock> sim = std::make_shared<rt::SimClock>(std::function<void()>{}, 1'700'000'000'000);
  const rt::Clock& clock() const { return *sim; }
  void set(std::int64_t ms) const { sim->set_wall_ms(ms); }
  void advance(std::int64_t ms) const { sim->advance(std::chrono::milliseconds(ms)); }
};

inline json::Value js(std::string_view text) { return *json::parse(text); }

inline FieldMap fields(std::string_view object_text) {
  FieldMap out;
  json::Value value = js(object_text);
  for (auto& m : value.as_object().entries) out.insert_or_assign(m.key, m.value);
  return out;
}

inline RowOp op(std::string kind, std::string id, RowOpKind what, std::string hlc,
                std::optional<FieldMap> set = std::nullopt, std::optional<ClockMap> clocks = std::nullopt) {
  return RowOp{.kind = std::move(kind), .id = std::move(id), .op = what, .set = std::move(set), .hlc = std::move(hlc),
               .clocks = std::move(clocks)};
}

inline std::string stamp(std::int64_t ms, std::uint32_t counter = 0, std::string device = "d") {
  return format_clock_text(ms, counter, device);
}

using LogCapture = test::LogCapture;

// The chat row `id` as this device sees it: its fields as JSON text, or
// "none".
inline std::string chat_view(const RegistryDoc& doc, std::string_view id) {
  auto row = doc.row_value("chats", id);
  if (!row) return "none";
  return json::write(json::to_value(row->fields));
}

// Writes to the chat row "c1", each under a stamp of its own.
inline void upsert_c1(RegistryDoc& doc, std::string_view set) {
  doc.queue_row_op("chats", "c1", RowOpKind::Upsert, fields(set));
}
inline void update_c1(RegistryDoc& doc, std::string_view set) {
  doc.queue_row_op("chats", "c1", RowOpKind::Update, fields(set));
}
inline void remove_c1(RegistryDoc& doc) { doc.queue_row_deletes({{"chats", "c1"}}); }
inline void nothing(RegistryDoc&) {}

}  // namespace tessarin::registry::testing
