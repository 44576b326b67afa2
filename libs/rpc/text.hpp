// Small text helpers of the RPC channel: URL component encoding.
//
// Pure functions, safe from any thread. UTF-8 repair and Unicode trimming
// come from base/text.
#pragma once

#include <string>
#include <string_view>

#include "base/text/utf8.hpp"

namespace tessarin::rpc {

// `s` percent-encoded for one URL path segment or query value: everything
// but the unreserved characters (letters, digits, "-", ".", "_", "~") is
// written as %XX, so the text can neither end the segment nor start another
// query parameter.
std::string percent_encode(std::string_view s);

// text::decode_lossy under the name the server's code still calls.
inline std::string utf8_lossy(std::string_view s) { return text::decode_lossy(s); }

}  // namespace tessarin::rpc
