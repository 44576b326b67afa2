/*
 * Parses the text through the declared record; `version` is not compared here.
 */
#include "api/repos/project_actions.hpp"

#include "base/json/codec.hpp"

namespace tessarin::api {

Result<ProjectActionsFile> read_project_actions_file(std::string_view text) {
  return json::read<ProjectActionsFile>(text);
}

}  // namespace tessarin::api
