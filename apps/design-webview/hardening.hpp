// Locking a policy page down: no WebRTC, no prefetching of any kind, no
// shared workers, no WebTransport. What cannot be switched off and read
// back as off is named, and the page then never loads anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace tessarin::design_webview {

// Features that must exist and read back as disabled.
std::vector<std::string> required_features();
// Features switched off where they exist, without a check.
const std::vector<std::string>& also_features();

// The failed item, or nothing when the settings hold.
std::optional<std::string> harden_settings(WebKitSettings* settings, const std::vector<std::string>& required);

}  // namespace tessarin::design_webview
