#include "engine/automations/defs_file.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"

namespace tessarin::engine::automations {

std::string defs_to_pretty_json(const DefsFile& defs) { return json::write(defs, json::Format::Pretty) + "\n"; }

Result<DefsFile> parse_defs_file(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return fail(std::move(value.error()));
  // The codec refuses a record key given twice; the state map's ids are no
  // record keys, and a repeated one would silently drop an entry.
  if (const json::Value* state = value->find("state"); state && state->is_object()) {
    const json::Object& entries = state->as_object();
    if (!entries.repeats().empty())
      return fail(fmt::format("duplicate automation id `{}` in state", entries.entries[entries.repeats().front().entry].key));
  }
  return json::read_parsed<DefsFile>(std::move(*value));
}

}  // namespace tessarin::engine::automations
