// The IPC token that guards the local RPC server: made fresh at every engine
// start, stored owner-only in the data folder as `ipc-token`, looked up by
// the engine's own clients (the MCP bridge), and checked on every WebSocket
// upgrade. The token is never written to a log line.
//
// Free functions, safe from any thread; the file functions block.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::rpc::ipc_auth {

// The token file's name inside the data folder.
inline constexpr std::string_view token_file_name = "ipc-token";

// 64 lowercase hexadecimal characters from 32 bytes of operating-system
// randomness; "no OS randomness for the IPC token: ..." when there is none.
Result<std::string> generate_token();

// Replaces `path` atomically with `bytes` and one line feed, permissions
// 0600 whatever the umask; creates missing folders. The content goes through
// the temporary file ".<name>.<16 random lowercase hex digits>.tmp" beside
// the target (".ipc-token.….tmp" for the token). On failure the target is
// untouched.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The token stored at `path`, trimmed; nothing when the file is missing or
// holds only white space (silently) or cannot be read as UTF-8 text (with a
// warning "rpc: cannot read the IPC token").
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// Appends `text`, trimmed, to `candidates` unless it is absent, empty or
// already listed.
void push_token_candidate(std::vector<std::string>& candidates, std::optional<std::string_view> text);

// The credential file $TESSARIN_IPC_TOKEN_FILE of `env` names (the engine
// gives its agents' MCP servers one each); none when unset or empty.
std::optional<std::filesystem::path> credential_file(const env::Environment& env);

// The tokens a client on this machine should try, in order. A client given
// a credential file tries its token alone (none when the file holds none):
// a credential that is refused must never be made good by the window's
// token. Any other tries $TESSARIN_IPC_TOKEN (from `env`), then `ipc-token`
// in `data_dir` when it is known.
std::vector<std::string> token_candidates(const std::optional<std::filesystem::path>& data_dir,
                                          const env::Environment& env);

// Whether an Authorization header value carries `token`: the scheme "bearer "
// in any letter case (the seventh byte a space), then the token with ASCII
// white space trimmed from both ends. The comparison takes the same time
// wherever the first difference lies.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) noexcept;

// The token an Authorization header value presents, read as bearer_matches
// reads it; none when the header is absent or not a bearer.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) noexcept;

}  // namespace tessarin::rpc::ipc_auth
