// The error of a transcript copy that no longer matches the delta frames it
// follows (a frame names a message or part the copy lacks, or the lengths and
// counts it states disagree with the copy). Shown as "transcript delta
// desync: " and the detail, exactly as given.
//
// Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::doc {

inline Error transcript_delta_error(std::string_view detail) {
  return Error("transcript delta desync: " + std::string(detail));
}

}  // namespace tessarin::doc
