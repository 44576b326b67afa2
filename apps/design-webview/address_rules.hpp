// Which addresses a design page may reach.
#pragma once

#include <string_view>

namespace tessarin::design_webview {

inline constexpr std::string_view design_scheme = "tessarin-design";

// `address` begins with `prefix`, compared ASCII case-insensitively.
bool has_prefix(std::string_view address, std::string_view prefix);

// A web address: parses as a URI whose scheme is http or https with a
// host that is not empty.
bool web_link(const char* address);

// `address` is the policy's page itself, optionally followed by a "#" or
// "?" part.
bool page_itself(std::string_view page_address, std::string_view address);

}  // namespace tessarin::design_webview
