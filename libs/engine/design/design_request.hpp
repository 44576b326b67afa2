// A render or open request to the desktop window, in its wire form as a
// `WatchDesignRequests` item: "requestId", "chatId" and "kind" always,
// every other key only when its field is present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/design/design_params.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine::design {

enum class DesignRequestKind { Open, Screenshot, HtmlPreview };
TESSARIN_JSON_ENUM(DesignRequestKind, (Open, "open"), (Screenshot, "screenshot"), (HtmlPreview, "htmlPreview"));

struct DesignRequest {
  std::string request_id;
  std::string chat_id;
  DesignRequestKind kind = DesignRequestKind::Open;
  std::optional<std::string> path;
  std::optional<api::design::DesignViewport> viewport;
  std::optional<bool> full_page;
  std::optional<bool> canvas;
  std::optional<std::string> html;
  std::optional<std::uint32_t> width;
  std::optional<std::string> appearance;
};
TESSARIN_JSON_RECORD(DesignRequest, "DesignRequest", (request_id, "requestId", required),
                     (chat_id, "chatId", required), (kind, "kind", required), (path, "path", optional),
                     (viewport, "viewport", optional), (full_page, "fullPage", optional),
                     (canvas, "canvas", optional), (html, "html", optional), (width, "width", optional),
                     (appearance, "appearance", optional));

// "design-" and the 32 lowercase hexadecimal digits of a random UUID.
std::string new_request_id();

// A request with a fresh id and no optional field.
DesignRequest new_request(std::string chat_id, DesignRequestKind kind);

}  // namespace tessarin::engine::design
