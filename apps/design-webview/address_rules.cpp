/*
 * Compares addresses by prefix, by parsed scheme and host, and against one page, without keeping
 * any state.
 */
#include "design-webview/address_rules.hpp"

#include <glib.h>

namespace tessarin::design_webview {

bool has_prefix(std::string_view address, std::string_view prefix) {
  // Checked first, because a `string_view` need not be terminated and the comparison reads up to
  // `prefix.size()` characters.
  if (address.size() < prefix.size()) return false;
  return g_ascii_strncasecmp(address.data(), prefix.data(), prefix.size()) == 0;
}

bool web_link(const char* address) {
  if (address == nullptr) return false;
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool web = scheme && (g_strcmp0(scheme, "http") == 0 || g_strcmp0(scheme, "https") == 0) && host &&
                   host[0] != '\0';
  g_uri_unref(uri);
  return web;
}

bool page_itself(std::string_view page_address, std::string_view address) {
  if (!has_prefix(address, page_address)) return false;
  if (address.size() == page_address.size()) return true;
  // The next character decides: after "a.html", "a.html#top" passes and "a.html5" does not.
  const char next = address[page_address.size()];
  return next == '#' || next == '?';
}

}  // namespace tessarin::design_webview
