/*
 * Parses project actions text into its typed record; a failed parse returns the error.
 */
#include "engine/dochost/stored_records.hpp"

#include "base/json/codec.hpp"

namespace tessarin::engine::dochost {

Result<ProjectActionsFile> read_project_actions_file(std::string_view text) {
  return json::read<ProjectActionsFile>(text);
}

}  // namespace tessarin::engine::dochost
