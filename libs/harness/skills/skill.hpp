// `Skill`: one skill as the harness lists it and the RPC returns it.
//
// Plain value, safe to read from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "proto/invocation/invocation.hpp"

namespace tessarin::harness {

struct Skill {
  std::string name;
  std::string path;
  std::string description;
  std::optional<proto::SkillCommand> command;
  bool enabled = true;
  friend bool operator==(const Skill&, const Skill&) = default;
};
TESSARIN_JSON_RECORD(Skill, "Skill",
  (name, "name", required), (path, "path", required), (description, "description", required),
  (command, "command", default_absent), (enabled, "enabled", required));

}  // namespace tessarin::harness
