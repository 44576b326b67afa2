#include "selection-owner/x_errors.hpp"

#include <xcb/xcb.h>

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tessarin::selection_owner {

std::string describe_connection_error(xcb_connection_t* connection) {
  const int code = connection ? xcb_connection_has_error(connection) : XCB_CONN_ERROR;
  switch (code) {
    case 0:
      return "the connection is open";
    case XCB_CONN_ERROR:
      return "the connection broke (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension the connection needs is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request exceeded the server's maximum request length";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the server has no screen matching the display name";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "passing a descriptor over the connection failed";
    default:
      return fmt::format("connection error {}", code);
  }
}

std::string describe_x_error(const xcb_generic_error_t& error) {
  static constexpr std::array<std::string_view, 18> names = {
      "",         "BadRequest", "BadValue",  "BadWindow", "BadPixmap",         "BadAtom",
      "BadCursor", "BadFont",   "BadMatch",  "BadDrawable", "BadAccess",       "BadAlloc",
      "BadColor", "BadGC",      "BadIDChoice", "BadName", "BadLength", "BadImplementation"};
  const std::string_view name =
      error.error_code > 0 && error.error_code < names.size() ? names[error.error_code] : std::string_view("X error");
  return fmt::format("{} (error {}) for request {}.{}, resource 0x{:x}", name, error.error_code, error.major_code,
                     error.minor_code, error.resource_id);
}

}  // namespace tessarin::selection_owner
