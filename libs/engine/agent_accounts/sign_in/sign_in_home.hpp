// What a sign-in home needs beside `login_home`: the browser script that
// records the URL an agent opens into the file `TESSARIN_LOGIN_URL_FILE`
// names, and the removal of a home that first overwrites its files with
// zeros, so the tokens a sign-in left there do not stay on the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessarin::engine::agent_accounts {

inline constexpr std::string_view record_browser_script =
    "#!/bin/sh\n"
    "umask 077\n"
    "[ -n \"$TESSARIN_LOGIN_URL_FILE\" ] && printf '%s\\n' \"$1\" >> \"$TESSARIN_LOGIN_URL_FILE\"\n"
    "exit 0\n";

// `.record-browser` in the accounts folder (mode 0755), written when its
// bytes differ; none when it cannot be had.
std::optional<std::filesystem::path> record_browser(const std::filesystem::path& accounts_dir);

// Zeros over every regular file under `home` (links are not followed),
// then the folder removed; a failed removal other than "not found" is
// logged, never reported.
void remove_sign_in_home(const std::filesystem::path& home);

}  // namespace tessarin::engine::agent_accounts
