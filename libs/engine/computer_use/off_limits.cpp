/*
 * Turns an app's identifiers into a reason for refusal by looking them up in fixed lists, ignoring
 * ASCII case. off_limits_reason judges one name and bundle id; app_off_limits_reason feeds it
 * several guesses at the id and returns the first reason found. Editors sit in a separate list
 * that does not make the app off limits: has_built_in_terminal reads it, so that a caller can
 * refuse single chords and word the refusal with editor_terminal_refusal. Nothing is stored
 * between calls.
 */
#include "engine/computer_use/off_limits.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace tessarin::engine::computer_use {

namespace {

// The stated size must equal the number of entries. A larger size would leave empty entries at the
// end, and those would match an app that has no bundle id.
constexpr std::array<std::string_view, 73> terminals = {
    "com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp", "dev.warp.Warp-Stable", "dev.warp.Warp-Preview",
    "org.alacritty", "co.zeit.hyper", "org.tabby", "WindowsTerminal.exe", "OpenConsole.exe", "conhost.exe",
    "cmd.exe", "powershell.exe", "powershell_ise.exe", "pwsh.exe", "bash.exe", "wsl.exe", "mintty.exe",
    "alacritty.exe", "wezterm-gui.exe", "Hyper.exe", "Tabby.exe", "ConEmu.exe", "ConEmu64.exe", "warp.exe",
    "putty.exe", "MobaXterm.exe", "gnome-terminal-server", "gnome-terminal", "org.gnome.Terminal", "kgx",
    "org.gnome.Console", "ptyxis", "org.gnome.Ptyxis", "konsole", "org.kde.konsole", "xterm", "uxterm", "rxvt",
    "urxvt", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "tilix", "terminator", "kitty",
    "alacritty", "wezterm-gui", "foot", "ghostty", "blackbox",
    // kitty, Ghostty and WezTerm by their publishers' application identifiers.
    "net.kovidgoyal.kitty", "com.mitchellh.ghostty", "com.github.wez.wezterm", "org.wezfurlong.wezterm",
    // More X11 and Wayland terminals by their window class or app id; st's
    // class is its terminal name unless it is given one.
    "sakura", "terminology", "lxterm", "st", "st-256color", "guake", "tilda", "yakuake", "org.kde.yakuake",
    "cool-retro-term", "io.elementary.terminal", "deepin-terminal", "mlterm", "roxterm", "Eterm", "contour",
    // Debian's name for whichever terminal the system prefers.
    "x-terminal-emulator"};

// Editors that open a terminal of their own at a chord.
constexpr std::array<std::string_view, 9> editors_with_terminals = {
    "code", "code-oss", "code-insiders", "codium", "com.microsoft.VSCode", "com.microsoft.VSCodeInsiders",
    "com.vscodium", "Code.exe", "VSCodium.exe"};

constexpr std::array<std::string_view, 18> password_managers = {
    "com.apple.Passwords", "com.apple.keychainaccess", "com.1password.1password", "com.agilebits.onepassword7",
    "com.bitwarden.desktop", "org.keepassxc.keepassxc", "com.lastpass.lastpassmacdesktop", "1Password.exe",
    "Bitwarden.exe", "KeePass.exe", "KeePassXC.exe", "1password", "bitwarden", "keepassxc", "seahorse",
    "org.gnome.seahorse.Application", "kwalletmanager5", "kwalletmanager6"};

constexpr std::array<std::string_view, 15> prompts = {
    "com.apple.SecurityAgent", "com.apple.LocalAuthentication.UIAgent", "com.apple.UserNotificationCenter",
    "com.apple.universalaccessAuthWarn", "consent.exe", "CredentialUIBroker.exe", "LogonUI.exe", "LockApp.exe",
    "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1", "lxpolkit", "gcr-prompter",
    "pinentry-gnome3", "pinentry-gtk-2", "pinentry-qt"};

// Compared with the app's name rather than its id, and with exact case, so a prompt reported
// without a bundle id is still caught.
constexpr std::array<std::string_view, 4> prompt_names = {"SecurityAgent", "coreautha", "UserNotificationCenter",
                                                          "universalAccessAuthWarn"};

// The whole id has to match, not a part of it: the entry "st" matches "ST" but not "steam".
template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view entry) { return text::equals_ignoring_ascii_case(entry, id); });
}

}  // namespace

// The name counts here only against prompt_names; trying a name as an id is left to
// app_off_limits_reason. The returned view points at a constant, so it may outlive the app passed
// in.
std::optional<std::string_view> off_limits_reason(const AppInfo& app) {
  if (app.is_self) return self_reason;
  // A missing bundle id becomes an empty view, which equals no entry in the lists.
  const std::string_view id = app.bundle_id ? std::string_view(*app.bundle_id) : std::string_view();
  if (in_list(terminals, id)) return terminal_reason;
  if (in_list(password_managers, id)) return passwords_reason;
  if (in_list(prompts, id) || std::find(prompt_names.begin(), prompt_names.end(), app.name) != prompt_names.end())
    return authentication_reason;
  return std::nullopt;
}

namespace {

// The identifiers a record goes by: its bundle id, its name, and its name as
// a Windows program.
std::vector<std::string> record_ids(const AppRecord& app) {
  std::vector<std::string> ids;
  if (app.bundle_id) ids.push_back(*app.bundle_id);
  ids.push_back(app.name);
  // "code" also gives "code.exe", while "Code.exe" is left alone rather than becoming
  // "Code.exe.exe".
  if (!text::ascii_lower(app.name).ends_with(".exe")) ids.push_back(app.name + ".exe");
  return ids;
}

}  // namespace

std::optional<std::string_view> app_off_limits_reason(const AppRecord& app) {
  const bool is_self = text::ascii_lower(app.name).starts_with("tessarin") ||
                       (app.bundle_id && text::ascii_lower(*app.bundle_id).starts_with(product_bundle_prefix));
  // The real bundle id goes first, then the name in its place. A record named "powershell" with no
  // id matches nothing in these two and is caught by the third candidate, "powershell.exe". The
  // self flag is the same in each, so the first candidate already settles it.
  std::vector<AppInfo> candidates{{app.name, app.bundle_id, is_self}, {app.name, app.name, is_self}};
  if (!text::ascii_lower(app.name).ends_with(".exe")) candidates.push_back({app.name, app.name + ".exe", is_self});
  for (const auto& c : candidates)
    if (auto reason = off_limits_reason(c)) return reason;
  return std::nullopt;
}

// Case is ignored here too, so a record named "Code" without a bundle id matches the entry "code".
bool has_built_in_terminal(const AppRecord& app) {
  const auto ids = record_ids(app);
  return std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return in_list(editors_with_terminals, id); });
}

std::string editor_terminal_refusal(std::string_view chord, std::string_view app) {
  // The reason is placed in the middle of the sentence, so terminal_reason has to stay a clause
  // without a capital or a full stop.
  return fmt::format("{} opens a terminal in {}, and {}. Nothing was sent.", chord, app, terminal_reason);
}

}  // namespace tessarin::engine::computer_use
