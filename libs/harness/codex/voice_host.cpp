/*
 * Locates the voice host program inside an installed Codex package, prepares its launch command
 * and keeps the running process until it should end. find_voice_host yields the path that
 * voice_host_command turns into a command; the process started from it belongs to
 * voice_host_reaper. The command's kill_on_drop setting is what lets the reaper end a process
 * simply by dropping it.
 */
#include "harness/codex/voice_host.hpp"

#include <array>

#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "harness/discovery/semver.hpp"

namespace tessarin::harness::codex_voice {

namespace {

using Unexpected = std::unexpected<VoiceReason>;

// Names must be in upper case here, because is_passed_on raises the candidate to upper case before
// comparing.
constexpr std::array<std::string_view, 22> passed_on{
    "TMP",          "HOME",          "TEMP",          "WINDIR",         "TMPDIR",
    "APPDATA",      "NO_PROXY",      "ALL_PROXY",     "SYSTEMROOT",     "HTTP_PROXY",
    "USERPROFILE",  "HTTPS_PROXY",   "LOCALAPPDATA",  "PULSE_SERVER",   "PULSE_COOKIE",
    "SSL_CERT_DIR", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "XDG_RUNTIME_DIR", "PIPEWIRE_REMOTE",
    "REQUESTS_CA_BUNDLE", "DBUS_SESSION_BUS_ADDRESS"};

// The order is the priority: voice_host_command takes the first folder that exists and ignores the
// rest.
constexpr std::array<std::string_view, 4> alsa_dirs{"/usr/lib/x86_64-linux-gnu/alsa-lib",
                                                    "/usr/lib/aarch64-linux-gnu/alsa-lib", "/usr/lib64/alsa-lib",
                                                    "/usr/lib/alsa-lib"};

// Only ASCII letters are raised, whatever the locale, so "http_proxy" matches HTTP_PROXY.
bool is_passed_on(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto allowed : passed_on)
    if (upper == allowed) return true;
  return false;
}

}  // namespace

// Unsupported means that the package description was read but its version or layout does not fit.
// Every other failure, from an unresolvable program to a missing host, is
// NativeRuntimeUnavailable.
std::expected<std::filesystem::path, VoiceReason> find_voice_host(const std::filesystem::path& codex_program) {
  std::error_code ec;
  // Resolving links first leads from a linked command to the real package: a program at
  // /opt/codex/bin/codex gives the root /opt/codex.
  const auto program = std::filesystem::canonical(codex_program, ec);
  if (ec) return Unexpected(VoiceReason::NativeRuntimeUnavailable);
  const auto root = program.parent_path().parent_path();
  // For a program directly under "/", both parents are "/", so there is no package folder above
  // it.
  if (root.empty() || root == program.parent_path()) return Unexpected(VoiceReason::NativeRuntimeUnavailable);
  auto text = fs::read_file(root / "codex-package.json");
  if (!text) return Unexpected(VoiceReason::NativeRuntimeUnavailable);
  auto package = json::parse(*text);
  if (!package || !package->is_object()) return Unexpected(VoiceReason::NativeRuntimeUnavailable);
  const json::Value* version = package->find("version");
  const json::Value* layout = package->find("layoutVersion");
  // The layout must be the unsigned number 1; the text "1" is refused.
  if (!version || !version->is_string() || !layout || layout->kind() != json::Kind::UInt || layout->as_uint() != 1)
    return Unexpected(VoiceReason::Unsupported);
  auto parsed = SemVer::parse(version->as_string());
  // The minimum itself is accepted and 0.158.9 is not. The literal must stay parseable, as its
  // result is dereferenced unchecked.
  if (!parsed || *parsed < *SemVer::parse("0.159.0")) return Unexpected(VoiceReason::Unsupported);
  const auto host = root / "codex-resources" / "voice" / "bin" / "codex-voice-host";
  const auto resolved = std::filesystem::canonical(host, ec);
  // The root is already canonical, so the paths differ only if something below it is a link.
  if (ec || resolved != host) return Unexpected(VoiceReason::NativeRuntimeUnavailable);
  if (!std::filesystem::is_regular_file(resolved, ec)) return Unexpected(VoiceReason::NativeRuntimeUnavailable);
  return host;
}

process::Command voice_host_command(const std::filesystem::path& host, const env::Environment& engine_env,
                                    const std::function<bool(const std::filesystem::path&)>& is_directory) {
  // Nothing inherited: the child starts from an empty environment.
  process::Command command(host.string(), env::Environment::from({}));
  for (const auto& [name, value] : engine_env.entries())
    if (is_passed_on(name)) command.set_env(name, value);
  for (auto name : {"GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0"})
    command.set_env(name, "");
  // Without a registry file GStreamer keeps no plugin cache on disk, and without forking it scans
  // plugins in the host process itself.
  command.set_env("GST_REGISTRY", "/dev/null");
  command.set_env("GST_REGISTRY_UPDATE", "no");
  command.set_env("GST_REGISTRY_FORK", "no");
  for (auto dir : alsa_dirs) {
    std::error_code ec;
    // A caller's predicate replaces the file system check; without one, an error counts as no
    // folder.
    const bool exists = is_directory ? is_directory(dir) : std::filesystem::is_directory(dir, ec);
    if (exists) {
      command.set_env("ALSA_PLUGIN_DIR", std::string(dir));
      break;
    }
  }
  command.cwd = host.parent_path();
  command.stderr_mode = process::Stdio::null;
  command.kill_on_drop = true;
  return command;
}

// Both outcomes of the race lead to the same end, so its result is discarded. The wait objects are
// locals and are destroyed before the host parameter.
rt::Awaitable<void> voice_host_reaper(process::Child host, rt::CancellationToken lifetime) {
  auto exit = host.wait();
  auto raced = rt::with_cancel(lifetime, std::move(exit));
  (void)co_await std::move(raced);
  // `host` goes with this frame; a process still running is killed then.
}

}  // namespace tessarin::harness::codex_voice
