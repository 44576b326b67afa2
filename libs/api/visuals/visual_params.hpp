// The params of `PublishVisual`, by which an agent's show_visual tool puts a
// scripted visual into its chat's running turn. Keys not listed are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api::visuals {

struct PublishVisualParams {
  std::string chat_id;
  std::string title;
  std::string script;
  // Asset file name -> the file's bytes in standard base64; by name.
  std::map<std::string, std::string> assets;
};
TESSARIN_JSON_RECORD(PublishVisualParams, "PublishVisualParams", (chat_id, "chatId", required),
                     (title, "title", required), (script, "script", required), (assets, "assets", defaulted));

// The reply: the visual as published and what its test run found.
struct PublishedVisual {
  std::string id;
  std::string title;
  std::uint64_t checked_interactions = 0;
  std::vector<std::string> printed;
};
TESSARIN_JSON_RECORD(PublishedVisual, "PublishedVisual", (id, "id", required), (title, "title", required),
                     (checked_interactions, "checkedInteractions", required), (printed, "printed", required));

}  // namespace tessarin::api::visuals
