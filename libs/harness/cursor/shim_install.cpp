/*
 * Turns the pinned SDK into a command that can be started: an override is used as it stands, a
 * finished install is looked up, and otherwise npm fills a staging folder that is then moved into
 * place. The marker file ties these steps together: it is written after the shim script and before
 * the move, so finding it in the final folder stands for a finished install. The lookup runs first
 * without the install lock and once more under it. A command for an installed script also passes a
 * blocking check of its node against the floor in the SDK's package.json.
 */
#include "harness/cursor/shim_install.hpp"

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/discovery/find_executable.hpp"
#include "harness/discovery/npm_tools.hpp"
#include "harness/discovery/semver.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness::cursor {

namespace {

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

HarnessError io_error(const std::error_code& ec) { return HarnessError::io(Error::os(ec.value())); }

Result<void> write_whole(const std::filesystem::path& path, std::string_view text) {
  // The "e" opens the file close-on-exec, so a process started meanwhile does not inherit the
  // descriptor.
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return fail(Error::last_os());
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even after a short write, and the result of closing counts too: buffered
  // bytes may reach the disk only here, so a full disk may show only now.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return fail(Error::last_os());
  return {};
}

bool holds_exactly(const std::filesystem::path& path, std::string_view text) {
  // A missing or unreadable file counts as a mismatch, not as an error.
  auto content = tessarin::fs::read_file_if_exists(path);
  return content && *content && **content == text;
}

// "22.13" as the version 22.13.0; none for anything but one to three numbers.
std::optional<SemVer> floor_version(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t count = 0;
  while (count < 3) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    // At most nine digits are read, which keeps the value far from overflow; a tenth is then met
    // where a "." must stand, and the text is rejected.
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 9)
      value = value * 10 + static_cast<std::uint64_t>(text[digits++] - '0');
    if (digits == 0) return std::nullopt;
    parts[count++] = value;
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
  if (!text.empty()) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2], {}, {}};
}

// The shim's command, its node held to the SDK's floor. Blocking: it may
// probe node versions.
HarnessResult<adapter_install::AdapterCommand> command_for(const std::filesystem::path& script,
                                                           const env::Environment& env,
                                                           executable::ExecutableCache& executables) {
  auto command = adapter_install::command_for_bin(script, env, executables);
  if (!command) return command;
  const auto floor_text = sdk_node_floor(script.parent_path());
  const auto floor = floor_text ? floor_version(*floor_text) : std::nullopt;
  if (!floor) return command;
  const auto version = executables.probe_version(command->program);
  // Only a version known to be below the floor leads on to a search or a failure. A node that
  // cannot be probed is kept, as is any node when no floor could be read.
  if (!version || *version >= *floor) return command;
  // With a floor of 22.13, a command on node 20.11.0 and a newest node of 22.14.0, only the
  // program is replaced and the arguments stay. If the search gives the same path again, it is not
  // probed twice.
  if (auto newest = npm_tools::find_executable("node", {}, env, executables); newest && *newest != command->program) {
    if (auto other = executables.probe_version(*newest); other && *other >= *floor) {
      command->program = *newest;
      return command;
    }
  }
  return harness_fail(HarnessError::binary_not_found(fmt::format(
      "node {} or later (required to run the Cursor SDK {}; {} is node {}; searched PATH, the login shell's PATH, "
      "and fnm/nvm/volta/pnpm/bun install dirs)",
      *floor_text, sdk_pin, command->program.string(), version->to_string())));
}

rt::Awaitable<HarnessResult<adapter_install::AdapterCommand>> command_off_runtime(
    std::filesystem::path script, env::Environment env, executable::ExecutableCachePtr executables) {
  // The closure owns the path, the environment and a share of the cache, so nothing it reads
  // depends on this coroutine's parameters while it runs on a blocking thread.
  auto building = [script = std::move(script), env = std::move(env), executables = std::move(executables)] {
    return command_for(script, env, *executables);
  };
  auto built = co_await rt::run_blocking(std::move(building));
  // This is a failure of the blocking run itself; an error from command_for travels inside the
  // value returned below.
  if (!built) co_return harness_fail(HarnessError::from(built.error()));
  co_return std::move(*built);
}

}  // namespace

// Without the replacement a scoped package would spread over two folder levels instead of one.
std::string sdk_dir_name(std::string_view package) {
  std::string out;
  for (char c : package) {
    if (c == '/') out += "__";
    else out.push_back(c);
  }
  return out;
}

std::optional<std::filesystem::path> sdk_package_dir(const env::Environment& env) {
  auto adapters = adapter_install::adapters_dir(env);
  if (!adapters) return std::nullopt;
  const auto package = adapter_install::split_package_spec(sdk_pin);
  return *adapters / sdk_dir_name(package.package) / package.version;
}

// Any missing or unreadable piece gives none, which command_for takes as no floor to hold.
// ">=22.13" gives "22.13", while "^22" and ">=22.13 <25" give none, because one plain version must
// follow the ">=".
std::optional<std::string> sdk_node_floor(const std::filesystem::path& package_dir) {
  const auto package = adapter_install::split_package_spec(sdk_pin);
  auto manifest = tessarin::fs::read_file(package_dir / "node_modules" / package.package / "package.json");
  if (!manifest) return std::nullopt;
  auto doc = json::parse(*manifest);
  if (!doc) return std::nullopt;
  const auto* engines = doc->find("engines");
  const auto* node = engines ? engines->find("node") : nullptr;
  if (node == nullptr || !node->is_string()) return std::nullopt;
  auto range = text::trim(node->as_string());
  if (!range.starts_with(">=")) return std::nullopt;
  range = text::trim(range.substr(2));
  if (!floor_version(range)) return std::nullopt;
  return std::string(range);
}

std::string shim_version_label(const env::Environment& env) {
  if (env.raw(shim_override_env)) return "custom override (unverified)";
  return std::string(sdk_version);
}

HarnessResult<std::filesystem::path> materialize_script(const std::filesystem::path& folder, std::string_view file_name, std::string_view text) {
  const std::filesystem::path name(file_name);
  // With the digest in the name, a changed text gets a file of its own and does not replace a
  // script that a running shim was started from.
  const std::filesystem::path target =
      folder / (name.stem().string() + "-" + bytes::sha256_hex(text) + name.extension().string());
  // The content is compared, not just the name, so a damaged file is written again.
  if (holds_exactly(target, text)) return target;
  // The random name keeps two writers apart. Being in the same folder, the file can be renamed
  // within one filesystem, which replaces the target in one step, so no reader sees half a script.
  const std::filesystem::path temp = folder / (".shim-" + new_uuid_string());
  if (auto written = write_whole(temp, text); !written) {
    remove_quietly(temp);
    return harness_fail(HarnessError::io(std::move(written.error())));
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    remove_quietly(temp);
    // Another process may have written the same file meanwhile.
    if (holds_exactly(target, text)) return target;
    return harness_fail(io_error(ec));
  }
  return target;
}

std::optional<std::filesystem::path> shim_installed(std::string_view spec, std::string_view file_name, std::string_view text,
                                       const env::Environment& env) {
  auto adapters = adapter_install::adapters_dir(env);
  if (!adapters) return std::nullopt;
  const auto package = adapter_install::split_package_spec(spec);
  const auto folder = *adapters / sdk_dir_name(package.package) / package.version;
  std::error_code ec;
  // The marker decides, not the script: a finished install that lacks the file for this text gets
  // it written here, without npm. If that write fails, the result is none, just as for an absent
  // install.
  if (!std::filesystem::exists(folder / adapter_install::marker_name, ec)) return std::nullopt;
  auto script = materialize_script(folder, file_name, text);
  if (!script) return std::nullopt;
  return *script;
}

rt::Awaitable<HarnessResult<adapter_install::AdapterCommand>> install_shim(std::optional<std::filesystem::path> executable_override,
                                                                          env::Environment env,
                                                                          const rt::Clock& clock,
                                                                          executable::ExecutableCachePtr executables) {
  // An override, from here or from the variable below, skips the install and the node check and
  // gets no arguments, so it must be a program that starts by itself.
  if (executable_override) co_return adapter_install::AdapterCommand{*executable_override, {}};
  executables = executable::shared_or_own(std::move(executables), clock, env);
  if (auto named = env.non_empty(shim_override_env)) co_return adapter_install::AdapterCommand{*named, {}};
  const auto package = adapter_install::split_package_spec(sdk_pin);
  if (auto found = shim_installed(sdk_pin, shim_file_name, shim_text(), env))
    co_return co_await command_off_runtime(*found, env, executables);

  // The guard lives until the coroutine returns, so the lock spans the npm run, the move and the
  // final lookup.
  auto guard = co_await adapter_install::install_lock().lock();
  // Another caller may have finished the install while this one waited for the lock.
  if (auto found = shim_installed(sdk_pin, shim_file_name, shim_text(), env))
    co_return co_await command_off_runtime(*found, env, executables);
  auto npm = npm_tools::find_npm(env);
  if (!npm)
    co_return harness_fail(HarnessError::binary_not_found(fmt::format(
        "npm (required to install the Cursor SDK {}; searched PATH, the login shell's PATH, and "
        "fnm/nvm/volta/pnpm/bun install dirs)",
        sdk_pin)));
  auto adapters = adapter_install::adapters_dir(env);
  if (!adapters)
    co_return harness_fail(HarnessError::adapter_install("cannot locate a platform data directory for managed adapters"));
  const auto install = *adapters / sdk_dir_name(package.package) / package.version;
  const auto staging = adapter_install::staging_dir(*adapters, sdk_dir_name(package.package), package.version);
  const auto cache = *adapters / ".npm-cache";

  std::optional<std::string> integrity{std::string(sdk_integrity)};
  auto installing = adapter_install::install_acp_adapter(*npm, staging, cache, package, integrity, "Cursor", env, clock);
  auto installed = co_await std::move(installing);
  if (!installed) {
    remove_quietly(staging);
    co_return harness_fail(std::move(installed.error()));
  }
  if (auto shim = materialize_script(staging, shim_file_name, shim_text()); !shim)
    co_return harness_fail(std::move(shim.error()));
  // The marker comes last in staging, so a failure before this point cannot leave a folder that
  // counts as installed.
  if (auto marked = write_whole(staging / adapter_install::marker_name, sdk_version); !marked)
    co_return harness_fail(HarnessError::io(std::move(marked.error())));
  std::error_code ec;
  // The move needs the package's folder, such as "<adapters>/@cursor__sdk", to be there already.
  std::filesystem::create_directories(install.parent_path(), ec);
  if (ec) co_return harness_fail(io_error(ec));
  if (!adapter_install::move_into_place(staging, install)) {
    // The lock holds only within this process, so another engine may have filled the target. With
    // a marker its install is used and the staging folder dropped; without one the target is an
    // unfinished leftover, removed before a single second try.
    if (std::filesystem::exists(install / adapter_install::marker_name, ec)) {
      remove_quietly(staging);  // another engine finished first
    } else {
      remove_quietly(install);
      if (auto moved = adapter_install::move_into_place(staging, install); !moved)
        co_return harness_fail(HarnessError::io(std::move(moved.error())));
    }
  }
  if (auto found = shim_installed(sdk_pin, shim_file_name, shim_text(), env))
    co_return co_await command_off_runtime(*found, env, executables);
  co_return harness_fail(
      HarnessError::adapter_install(fmt::format("install of {} finished but its shim did not resolve", sdk_pin)));
}

}  // namespace tessarin::harness::cursor
