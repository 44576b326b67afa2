// How the owner words what went wrong on the X connection: a broken
// connection by libxcb's reason, a server error reply by its name, code and
// the request it answered.
//
// Pure functions; describe_connection_error only asks the connection its state.
#pragma once

#include <string>

#include <xcb/xcb.h>

namespace tessarin::selection_owner {

std::string describe_connection_error(xcb_connection_t* connection);
std::string describe_x_error(const xcb_generic_error_t& error);

}  // namespace tessarin::selection_owner
