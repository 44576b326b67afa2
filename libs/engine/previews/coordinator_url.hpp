// The address of this device's link to the preview coordinator, made from
// the cloud edge's base URL: "wss" for an "https" edge, else "ws"; the
// edge's host and port; the path "/preview/<org>/ws"; the one query pair
// device=<this device>. Plain "ws" is refused for any host but loopback,
// so that the bearer token never crosses a network in the clear.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::engine::previews {

Result<std::string> coordinator_url(std::string_view base_url, std::string_view org_id, std::string_view device_id);

// localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace tessarin::engine::previews
