// What an adapter reports when its agent program did not start.
//
// Pure except for one look at the file system; safe for concurrent use.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::launch {

// A missing working folder comes first, "working directory {cwd} does not
// exist" (the child's chdir fails with the same ENOENT as a missing
// program); then a missing program, as binary_not_found with the adapter's
// `missing_program` text; anything else is the system's error. An empty
// `cwd` is the engine's own folder and never checked; one that cannot be
// looked at counts as present.
HarnessError spawn_failure(const Error& error, const std::filesystem::path& cwd, std::string missing_program);

}  // namespace tessarin::harness::launch
