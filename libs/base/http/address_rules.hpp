// Where the HTTP client may go: https anywhere; plain http only when the
// client was built to allow it (tests against fakes on loopback), and then
// only to loopback addresses (127.0.0.0/8, ::1, "localhost"). The rules are
// checked on the address before a request goes out and again on every
// address a socket is opened to, which covers redirects and names that
// resolve elsewhere.
//
// Pure functions; safe from any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::http {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
};

// libcurl's reading of `url`; an error for an address it cannot read.
Result<ParsedUrl> parse_url(std::string_view url);

// Ok when a request may start for `url` (see the file comment).
Result<void> check_url(std::string_view url, bool allow_loopback_http);

// A host name or literal that stands for loopback.
bool is_loopback_host(std::string_view host);
// A resolved IPv4 or IPv6 address (IPv4-mapped included) on loopback.
bool is_loopback_address(const sockaddr* address);
// The numeric text of an address, for error texts.
std::string address_text(const sockaddr* address);

}  // namespace tessarin::http
