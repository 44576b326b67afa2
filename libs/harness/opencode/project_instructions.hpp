// What a run's OpenCode is told of its project when its project
// configuration is off: the switch that keeps out the project's
// opencode.json and .opencode/ folder keeps out its instruction files too,
// and those run nothing. The engine reads them itself, as OpenCode would
// find them (harness/instructions), and names one file of its own in the
// child's configuration ("instructions"): the text, written into the
// engine's temporary folder, where no agent writes, and removed with the
// server. OpenCode never resolves a name of the project for them.
//
// `hand_instructions` reads and writes the file system (blocking); the
// rest is pure.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/instructions/handed_file.hpp"

namespace tessarin::harness::opencode {

// The project's instruction text for a chat in `cwd`, in a file of the
// engine's; none where the project has none. What is left out is logged.
Result<std::unique_ptr<instructions::HandedFile>> hand_instructions(const std::filesystem::path& cwd,
                                                                    const env::Environment& env);

// The configuration text (blank: an empty object) as an object; an error
// for a text that is not one.
HarnessResult<json::Value> config_object(const std::optional<std::string>& config);

// The configuration text (blank: an empty object) with `values` added to
// its array `member`; an error for a text that is not an object or whose
// `member` is not an array.
HarnessResult<std::string> with_listed(const std::optional<std::string>& config, std::string_view member,
                                       const std::vector<std::string>& values);

// `with_listed` of "instructions".
HarnessResult<std::string> with_instructions(const std::optional<std::string>& config,
                                             const std::vector<std::string>& files);

}  // namespace tessarin::harness::opencode
