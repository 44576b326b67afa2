// The Codex model catalog: the fixed catalog compiled in, and the reading
// of the app server's paged "model/list" answers into `Model` entries; plus
// the skills that Codex itself reports ("skills/list").
//
// Pure readers; `fetch_model_list` and `fetch_skills` await requests on the
// probe's client.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"
#include "harness/rpc/jsonrpc_client.hpp"
#include "harness/skills/skill.hpp"

namespace tessarin::harness::codex {

std::vector<Model> builtin_models();
std::optional<doc::ReasoningLevel> parse_reasoning_effort(const json::Value& value);

// One "data" element: the model and whether it is the default; none for a
// hidden or nameless entry.
std::optional<std::pair<Model, bool>> model_entry(const json::Value& element);

struct ModelPages {
  std::vector<Model> models;
  std::optional<std::string> default_id;
  std::set<std::string> cursors;
  // Adds a page; the cursor of the next page when there is one to ask for.
  std::optional<std::string> add_page(const json::Value& answer);
  // The list with the default model first.
  std::vector<Model> finish() &&;
};

rt::Awaitable<HarnessResult<std::vector<Model>>> fetch_model_list(JsonRpcClient client);

std::optional<Skill> skill_from_json(const json::Value& element, std::set<std::pair<std::string, std::string>>& seen);
// `project_skills` false: the repository's own (scope "repo") are left
// out, as a chat with the project's settings off is never told them.
std::vector<Skill> skills_from_answer(const json::Value& answer, bool project_skills = true);

}  // namespace tessarin::harness::codex
