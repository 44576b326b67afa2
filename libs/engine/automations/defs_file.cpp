#include "engine/automations/defs_file.hpp"

#include "base/json/codec.hpp"

namespace tessarin::engine::automations {

std::string defs_to_pretty_json(const DefsFile& defs) { return json::write(defs, json::Format::Pretty) + "\n"; }

Result<DefsFile> parse_defs_file(std::string_view bytes) { return json::read<DefsFile>(bytes); }

}  // namespace tessarin::engine::automations
