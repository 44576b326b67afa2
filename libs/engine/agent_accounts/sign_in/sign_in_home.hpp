// Giving up a private sign-in home that held a finished login: its files
// are overwritten with zeros before the folder goes, so the tokens do not
// linger in freed blocks of the accounts folder.
#pragma once

#include <filesystem>

namespace tessarin::engine::agent_accounts {

// Zeros every regular file below `home` (symbolic links are neither
// followed nor written), then removes the folder. A removal that fails for
// any reason but "not found" is logged; nothing is reported.
void remove_sign_in_home(const std::filesystem::path& home);

}  // namespace tessarin::engine::agent_accounts
