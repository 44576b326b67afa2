// What an adapter reports when its agent program did not start.
//
// Pure except for one look at the file system; safe for concurrent use.
#pragma once

#include <filesystem>
#include <optional>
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

// The start's failure for a working folder `cwd` known not to exist,
// "working directory {cwd} does not exist", as any step of a start says it
// (a judging of the folder that failed before the program was started
// included); none where it is empty, there, or cannot be looked at.
std::optional<HarnessError> missing_working_folder(const std::filesystem::path& cwd);

}  // namespace tessarin::harness::launch
