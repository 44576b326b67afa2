// Helpers shared by the RPC surface tests: the compact text of a reply as
// serialize_response makes it and of a read form's outcome, and rows queued
// into a registry replica.
#pragma once

#include <string>
#include <string_view>

#include "api/replies/serialize.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "doc/registry/doc.hpp"

namespace tessarin::api::testing {

// A table row: what a reply or reader gave, and the text expected.
struct ReplyCase {
  std::string text;
  std::string_view expected;
};

// The reply's compact JSON text, or "error: " and the RPC error's text.
template <class T>
std::string reply_text(const T& answer) {
  auto value = serialize_response(answer);
  return value ? json::write(*value) : "error: " + value.error().text();
}

// The compact text of what a reader gives back written again, or "error: "
// and the reader's message.
template <class Read>
std::string read_outcome(Read read, std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse error: " + value.error().message();
  auto out = read(std::move(*value));
  return out ? reply_text(*out) : "error: " + out.error().message();
}

// Queues an upsert of `table`/`id` with the fields of a JSON object text.
inline void upsert(registry::RegistryDoc& doc, std::string table, std::string id, std::string_view fields_text) {
  json::Value fields = json::parse(fields_text).value();
  registry::FieldMap set;
  for (auto& m : fields.as_object().entries) set.insert_or_assign(std::move(m.key), std::move(m.value));
  doc.queue_row_op(std::move(table), std::move(id), registry::RowOpKind::Upsert, std::move(set));
}

}  // namespace tessarin::api::testing
