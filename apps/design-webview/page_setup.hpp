#pragma once

#include "design-webview/design_page.hpp"
#include "webview/members.hpp"

namespace tessarin::design_webview {

inline constexpr const char* script_world = "tessarin-design";

// Makes the page of `create`, hidden and without frames.
std::unique_ptr<DesignPage> create_page(std::uint32_t id, const webview::Command& command);

}  // namespace tessarin::design_webview
