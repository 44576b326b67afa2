// Pointing a symbolic link at a new target in one step: a reader of the link
// sees the old target or the new one, never a missing link.
//
// Blocking; keeps no state. Two swaps of one link never share a temporary
// name when each names its own (a process id in it); the last rename wins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/error.hpp"

namespace tessarin::fs {

struct SymlinkSwapError {
  // Which step failed: making the temporary link, or renaming it over `link`.
  enum class Step : std::uint8_t { create, swap } step = Step::create;
  Error error;
};

// Removes `temp` if it is there (ignoring a failure), creates it as a link
// to `target`, then renames it over `link`, replacing a link already there.
// `temp` must lie in `link`'s folder. A failed rename removes `temp` again.
std::expected<void, SymlinkSwapError> swap_symlink(const std::filesystem::path& link,
                                                   const std::filesystem::path& target,
                                                   const std::filesystem::path& temp);

}  // namespace tessarin::fs
