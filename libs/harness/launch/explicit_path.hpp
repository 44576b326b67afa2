// The check of an executable path named explicitly (by an override
// variable or a setting).
//
// A pure file-system check; safe for concurrent use; blocks briefly.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace tessarin::harness::executable {

// The path when it names an existing regular file (links followed), else
// the error "{path} does not exist".
Result<std::filesystem::path> require_existing(const std::filesystem::path& path);

}  // namespace tessarin::harness::executable
