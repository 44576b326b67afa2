// Small text helpers of the RPC channel: Unicode white-space trimming,
// lossy UTF-8 repair and URL component encoding.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessarin::rpc {

// `s` without Unicode white space (the White_Space property) at either end.
// Bytes that are not valid UTF-8 count as ordinary characters.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// `s` percent-encoded for one URL path segment or query value: everything
// but the unreserved characters (letters, digits, "-", ".", "_", "~") is
// written as %XX, so the text can neither end the segment nor start another
// query parameter.
std::string percent_encode(std::string_view s);

}  // namespace tessarin::rpc
