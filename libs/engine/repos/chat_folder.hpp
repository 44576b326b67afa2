// The folder a chat runs in: a scratch chat's own folder under the scratch
// root (created on demand), or the chat's path with a leading "~" expanded.
//
// Plain blocking calls (they may create a folder); safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::engine::repos {

// The user's home folder: HOME, else USERPROFILE (of `env`), taken only when
// absolute and valid UTF-8; else "User home directory unavailable on this
// device".
Result<std::filesystem::path> user_home(const env::Environment& env);

using HomeLookup = std::function<Result<std::filesystem::path>()>;
// `user_home` of `env`, looked up at each call.
HomeLookup home_lookup(env::Environment env);

// The chat's working folder as text. A scratch path ("~/.tessarin/scratch/"
// and one name) becomes that name under `scratch_root`, created with its
// parents ("could not create the chat's folder {}: {}"); a name that would
// leave the scratch root ("." or "..") is refused. Any other text is kept,
// but "~" and "~/rest" are expanded against the home folder (whose lookup
// error is returned when it is needed and missing).
Result<std::string> ensure_chat_folder(std::string_view chat_path, const std::filesystem::path& scratch_root,
                                       const HomeLookup& home);

// The same folder without creating anything: for readers (the diff watch)
// that only look at a chat's checkout. Errors as ensure_chat_folder's.
Result<std::string> chat_folder_path(std::string_view chat_path, const std::filesystem::path& scratch_root,
                                     const HomeLookup& home);

// A chat row's scratch folder: its cwd when present, the row has no space
// and the cwd is a scratch path; otherwise nothing.
std::optional<std::string> scratch_cwd(const std::optional<std::string>& cwd,
                                       const std::optional<std::string>& space_id);

}  // namespace tessarin::engine::repos
