// Standard base64 (with "=" padding) for tests and benchmarks that speak
// the RPC's file methods: base's coder, not the streaming upload decoder
// under test.
//
// Header-only pure functions; link tessarin::base.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/base64.hpp"

namespace tessarin::test {

inline std::string base64_of(std::string_view bytes) { return bytes::base64_encode(bytes); }

// `text` must be valid base64.
inline std::string decode64(std::string_view text) { return bytes::base64_decode(text).value(); }

}  // namespace tessarin::test
