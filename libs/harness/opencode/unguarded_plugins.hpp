// The plugins OpenCode would import in a folder of the user's whose path
// its runtime never hands the guard's loader hooks: Bun takes whatever
// precedes a path's first ':' for a loader's namespace, so a module whose
// path holds one is loaded as it is, whichever hooks are set for files.
// OpenCode imports the *.js and *.ts of the `.opencode/plugin(s)` folders
// of the chat's folder and of each folder above it, and the files the
// `opencode.json(c)` of those folders and of their `.opencode` folders
// name under `plugin` or `plugins`, whatever its switch for the project's
// configuration says; a server without the project's settings starts only
// where none of them holds a ':' (the guard itself keeps out a checkout
// whose own path holds one).
//
// `unguarded_plugin` reads the file system (blocking); the rest is pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessarin::harness::opencode {

// The first such plugin for a server in `cwd`, nearest folder first; the
// user's own `~/.opencode` (below `home`) is left as OpenCode reads it.
std::optional<std::filesystem::path> unguarded_plugin(const std::filesystem::path& cwd,
                                                      const std::filesystem::path& home);

// The start's refusal naming `file`.
std::string unguarded_refusal(const std::filesystem::path& file);

}  // namespace tessarin::harness::opencode
