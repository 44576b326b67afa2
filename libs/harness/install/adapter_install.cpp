/*
 * Turns a pinned adapter package into an executable path, running npm when it is not installed
 * yet, and works out the command line that starts it. ensure_adapter is the main path: it looks
 * for a marked install, takes the lock, looks again, has npm fill a staging folder, writes the
 * marker there and renames the folder into place. The marker goes in only after npm succeeded and
 * the bin entry resolved, so a final folder that carries it holds a finished install, and lookups
 * ignore a folder without it. command_for_bin then reads the start of the resolved file to choose
 * between running it directly and through node.
 */
#include "harness/install/adapter_install.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/env/environment.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/discovery/find_executable.hpp"
#include "harness/discovery/npm_tools.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/exit_status.hpp"
#include "harness/process/output.hpp"

namespace tessarin::harness::adapter_install {

namespace {

constexpr std::string_view log_target = "tessarin_harness::adapter_install";

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
// not a regular file.
bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// A path that does not exist is no error to remove_all, and other errors are dropped, so callers
// carry on whether or not the removal worked.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::last_os());
  out << content;
  // Flushing before the second test brings buffered write errors out here; left to the destructor
  // they would go unreported.
  out.flush();
  if (!out) return fail(Error::last_os());
  return {};
}

HarnessError io_error(const std::error_code& ec) { return HarnessError::io(Error::os(ec.value())); }

}  // namespace

// Built on the first call. It orders installs within this process only; between processes, the pid
// in the staging name and the handling of a failed rename in ensure_adapter do that work.
rt::AsyncMutex& install_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

std::optional<std::filesystem::path> adapters_dir(const env::Environment& env) {
  if (auto dir = env.non_empty("TESSARIN_ADAPTERS_DIR")) return std::filesystem::path(*dir);
  if (auto data = env.non_empty("TESSARIN_DATA_DIR")) return std::filesystem::path(*data) / "adapters";
  if (auto home = env.non_empty("HOME")) return std::filesystem::path(*home) / ".tessarin" / "adapters";
  return std::nullopt;
}

// Both parts should be relative: the / operator of std::filesystem::path drops everything before
// an absolute operand.
std::optional<std::filesystem::path> adapter_path(const std::filesystem::path& first, const std::filesystem::path& second, const env::Environment& env) {
  auto dir = adapters_dir(env);
  if (!dir) return std::nullopt;
  return *dir / first / second;
}

AdapterPackage split_package_spec(std::string_view spec) {
  auto at = spec.rfind('@');
  if (at == std::string_view::npos || at == 0) return {std::string(spec), "latest"};
  return {std::string(spec.substr(0, at)), std::string(spec.substr(at + 1))};
}

// Makes one path component of a package name: "@scope/tool" becomes "scope__tool". staging_dir
// puts the result in the middle of a folder name, where a slash would start a nested folder.
std::string package_dir_name(std::string_view package) {
  while (!package.empty() && package.front() == '@') package.remove_prefix(1);
  std::string out;
  for (char c : package) {
    if (c == '/') out += "__";
    else out.push_back(c);
  }
  return out;
}

// "@scope/tool" at 1.2.0 lands in scope__tool/1.2.0, so versions sit side by side, and the package
// level must exist before a version folder can be renamed into it.
std::filesystem::path package_dir(const std::filesystem::path& adapters, const AdapterPackage& package) {
  return adapters / package_dir_name(package.package) / package.version;
}

// Staging shares the adapters folder with the installs because rename cannot cross filesystems.
// The pid keeps processes apart; within one process the install lock does. `name` must already
// have come through package_dir_name.
std::filesystem::path staging_dir(const std::filesystem::path& adapters, const std::string& name, const std::string& version) {
  return adapters / fmt::format(".tmp-{}-{}-{}", name, version, ::getpid());
}

// Reads the package's own manifest, whose "bin" is either one path or an object from command names
// to paths. An unreadable manifest, one that does not parse or a missing "bin" gives nullopt
// rather than an error.
std::optional<std::filesystem::path> bin_entry(const std::filesystem::path& folder, const std::string& package, const std::string& bin) {
  auto root = folder / "node_modules" / package;
  auto manifest = tessarin::fs::read_file(root / "package.json");
  if (!manifest) return std::nullopt;
  auto doc = json::parse(*manifest);
  if (!doc) return std::nullopt;
  const auto* entry = doc->find("bin");
  if (entry == nullptr) return std::nullopt;
  const json::Value* chosen = nullptr;
  if (entry->is_string()) {
    chosen = entry;
  } else if (entry->is_object()) {
    chosen = entry->find(bin);
    // An unknown command name falls back to the first entry: with {"tool-acp": "dist/index.js"},
    // asking for "tool" still gives dist/index.js.
    if (chosen == nullptr && !entry->as_object().empty()) chosen = &entry->as_object().entries.front().value;
  }
  if (chosen == nullptr || !chosen->is_string()) return std::nullopt;
  auto path = root / chosen->as_string();
  // A manifest can name a file that the package does not contain; refusing it here makes
  // ensure_adapter reject the install before it is marked.
  if (!is_regular(path)) return std::nullopt;
  return path;
}

std::optional<std::string> installed_integrity(const std::filesystem::path& folder, const std::string& package) {
  // A lockfile that is missing, does not parse or has no digest for the package just passes the
  // search on to the next one.
  for (const auto& lock : {folder / "package-lock.json", folder / "node_modules" / ".package-lock.json"}) {
    auto text = tessarin::fs::read_file(lock);
    if (!text) continue;
    auto doc = json::parse(*text);
    if (!doc) continue;
    const auto* packages = doc->find("packages");
    // Lockfile keys are paths from the install root, such as "node_modules/@scope/tool", so this
    // finds the top-level copy and not one nested under another package.
    const auto* entry = packages ? packages->find("node_modules/" + package) : nullptr;
    const auto* integrity = entry ? entry->find("integrity") : nullptr;
    if (integrity && integrity->is_string()) return std::string(integrity->as_string());
  }
  return std::nullopt;
}

HarnessResult<void> check_integrity(const std::filesystem::path& folder, const AdapterPackage& package,
                                    std::string_view integrity) {
  auto got = installed_integrity(folder, package.package);
  // An empty optional is unequal to every string, so a package with no recorded digest fails the
  // check as a wrong one does.
  if (got == integrity) return {};
  return harness_fail(HarnessError::adapter_install(
      fmt::format("npm install {} gave a package whose digest ({}) is not the pinned one", package.text(),
                  got ? *got : std::string("none recorded"))));
}

std::optional<std::filesystem::path> installed_bin(const AdapterPackage& package, const std::string& bin, const env::Environment& env) {
  auto adapters = adapters_dir(env);
  if (!adapters) return std::nullopt;
  auto dir = package_dir(*adapters, package);
  // The marker decides, not the bin entry: a folder without it counts as not installed even if its
  // executable is there. Only its presence matters; the version written in it is not read.
  if (!is_regular(dir / marker_name)) return std::nullopt;
  return bin_entry(dir, package.package, bin);
}

// Rename fails when `to` is a folder with something in it, and ensure_adapter relies on that to
// notice an install already in place.
Result<void> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
  return {};
}

// Takes the raw wait status, not the exit code, hence the W macros; a run ended by a signal gets
// no hint. The codes are 256 minus the errno: ENOENT is 2, so 254; EACCES is 13, so 243; EROFS is
// 30, so 226.
std::string npm_failure_label(std::optional<int> raw_status) {
  auto label = process::exit_status_text(raw_status);
  if (raw_status && WIFEXITED(*raw_status)) {
    switch (WEXITSTATUS(*raw_status)) {
      case 254: return label + ", ENOENT — a file or directory npm needed is missing";
      case 243: return label + ", EACCES — permission denied, often a root-owned or unwritable npm dir";
      case 226: return label + ", EROFS — read-only filesystem";
      default: break;
    }
  }
  return label;
}

std::string npm_failure_detail(std::string_view stderr_text, std::string_view stdout_text) {
  auto detail = text::trim(stderr_text);
  if (detail.empty()) detail = text::trim(stdout_text);
  constexpr std::size_t keep = 1200;
  if (detail.size() <= keep) return std::string(detail);
  // A cut at a fixed byte could land inside a multi-byte character, so the start is moved to a
  // character boundary. For 1500 bytes the search begins at byte 300. The ellipsis that marks the
  // cut comes on top of the limit.
  auto start = text::next_char_boundary(detail, detail.size() - keep);
  return "…" + std::string(detail.substr(start));
}

namespace {

// `status` is the raw wait status that npm_failure_label expects; both texts are valid UTF-8 or
// empty.
struct NpmRun {
  int status = 0;
  std::string out;
  std::string err;
};

// One invalid byte drops the whole text. When that empties standard error, npm_failure_detail
// turns to standard output.
std::string valid_or_empty(std::string s) { return text::is_valid_utf8(s) ? s : std::string(); }

rt::Awaitable<Result<NpmRun>> run_npm(process::Child child) {
  auto run = co_await process::collect_run(std::move(child));
  if (!run) co_return fail(std::move(run.error()));
  co_return NpmRun{run->status, valid_or_empty(std::move(run->out)), valid_or_empty(std::move(run->err))};
}

// One npm run in `staging` with the install's cache, search path and
// environment, bounded by `npm_time_limit`; failures name `verb`.
rt::Awaitable<HarnessResult<void>> npm_step(std::filesystem::path npm, std::filesystem::path staging,
                                            std::vector<std::string> args, std::string verb, AdapterPackage package,
                                            std::string display, env::Environment env, const rt::Clock& clock) {
  process::Command command(npm.string(), env);
  for (auto& a : args) command.arg(std::move(a));
  command.cwd = staging;
  // With no input to read, npm cannot sit waiting for an answer until the time limit.
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  // Ownership of the child moves into run_npm, and nothing below stops npm explicitly after a
  // timeout; ending it rests on this flag.
  command.kill_on_drop = true;
  process::set_search_path(command, npm.string(), env);
  auto child = process::spawn(command);
  if (!child) co_return harness_fail(HarnessError::io(std::move(child.error())));

  auto run = run_npm(std::move(*child));
  // The limit holds for each step, so an install and its rebuild may together keep the install
  // lock for twice that long.
  auto ran = co_await rt::with_timeout(clock, npm_time_limit, std::move(run));
  if (!ran) {
    // Only a timeout becomes an install error, reported as 600 / 60 = 10 minutes; other failures
    // to collect the run stay I/O errors.
    if (rt::is_timeout(ran.error()))
      co_return harness_fail(HarnessError::adapter_install(fmt::format(
          "npm {} of the {} adapter ({}) timed out after {} minutes{}", verb, display, package.text(),
          npm_time_limit.count() / 60,
          verb == "install" ? " — check your network and npm registry configuration" : "")));
    co_return harness_fail(HarnessError::io(std::move(ran.error())));
  }
  // A raw wait status is 0 only for a normal exit with code 0, so death by a signal counts as
  // failure too.
  if (ran->status == 0) co_return HarnessResult<void>{};
  auto label = npm_failure_label(ran->status);
  auto detail = npm_failure_detail(ran->err, ran->out);
  if (detail.empty())
    co_return harness_fail(HarnessError::adapter_install(fmt::format(
        "npm {} of the {} adapter ({}) failed silently ({}); npm's own cache or config is likely broken — try "
        "`npm cache verify` or reinstalling node/npm",
        verb, display, package.text(), label)));
  co_return harness_fail(HarnessError::adapter_install(
      fmt::format("npm {} of the {} adapter ({}) failed ({}): {}", verb, display, package.text(), label, detail)));
}

}  // namespace

// The clock is held by reference and must outlive the coroutine; the other arguments are copied
// into its frame.
rt::Awaitable<HarnessResult<void>> install_acp_adapter(std::filesystem::path npm, std::filesystem::path staging, std::filesystem::path cache,
                                                       AdapterPackage package, std::optional<std::string> integrity,
                                                       std::string display, env::Environment env,
                                                       const rt::Clock& clock) {
  // An earlier run may have stopped before cleaning up, and its packages must not end up in this
  // install.
  remove_quietly(staging);
  std::error_code ec;
  std::filesystem::create_directories(staging, ec);
  if (ec) co_return harness_fail(io_error(ec));
  std::filesystem::create_directories(cache, ec);
  if (ec) co_return harness_fail(io_error(ec));
  // npm looks up through the parent folders for a project root; a manifest here makes staging that
  // root, so node_modules is created inside it.
  if (auto written = write_file(staging / "package.json", "{\"private\":true}\n"); !written)
    co_return harness_fail(HarnessError::io(written.error()));
  LOG_INFO(log_target, "installing ACP adapter", {"package", package.text()}, {"dir", staging.string()});

  // The download runs none of its scripts: they run only once its digest
  // is known to be the pinned one.
  std::vector<std::string> install{"install", "--ignore-scripts", "--no-audit", "--no-fund", "--no-progress",
                                   "--loglevel=error", "--include=optional", "--cache", cache.string(),
                                   package.text()};
  auto fetching = npm_step(npm, staging, std::move(install), "install", package, display, env, clock);
  if (auto fetched = co_await std::move(fetching); !fetched) co_return fetched;
  // Must stay between the two npm steps: after the rebuild a mismatch would come too late to hold
  // the scripts back. Without a pin the rebuild follows directly.
  if (integrity)
    if (auto pinned = check_integrity(staging, package, *integrity); !pinned) co_return pinned;

  // The install scripts of every package the install put in place, as
  // npm install would have run them.
  std::vector<std::string> rebuild{"rebuild", "--no-progress", "--loglevel=error", "--cache", cache.string()};
  auto building = npm_step(npm, staging, std::move(rebuild), "rebuild", package, display, env, clock);
  co_return co_await std::move(building);
}

rt::Awaitable<HarnessResult<std::filesystem::path>> ensure_adapter(AdapterPackage package, std::string bin, std::string display,
                                                      env::Environment env, const rt::Clock& clock,
                                                      std::optional<std::string> integrity) {
  // Looking before locking lets an adapter that is already installed be used without waiting for
  // another package's install.
  if (auto found = installed_bin(package, bin, env)) co_return *found;
  auto guard = co_await install_lock().lock();
  // Another caller may have installed the same package while this one waited for the lock; without
  // a second look npm would run again for it.
  if (auto found = installed_bin(package, bin, env)) co_return *found;

  // npm is searched for only now, so adapters already installed keep working on a machine without
  // it.
  auto npm = npm_tools::find_npm(env);
  if (!npm)
    co_return harness_fail(HarnessError::binary_not_found(fmt::format(
        "npm (required to install the {} ACP adapter {}; searched PATH, the login shell's PATH, and "
        "fnm/nvm/volta/pnpm/bun install dirs)",
        display, package.text())));
  auto adapters = adapters_dir(env);
  if (!adapters)
    co_return harness_fail(HarnessError::adapter_install("cannot locate a platform data directory for managed adapters"));
  auto install = package_dir(*adapters, package);
  auto staging = staging_dir(*adapters, package_dir_name(package.package), package.version);
  // The cache lies outside staging, so it survives the cleanup and is shared by all packages.
  auto cache = *adapters / ".npm-cache";

  auto installing = install_acp_adapter(*npm, staging, cache, package, integrity, display, env, clock);
  auto installed = co_await std::move(installing);
  if (!installed) {
    remove_quietly(staging);
    co_return harness_fail(std::move(installed.error()));
  }
  // Checked before marking, since a marked folder counts as installed from then on.
  if (!bin_entry(staging, package.package, bin)) {
    remove_quietly(staging);
    co_return harness_fail(HarnessError::adapter_install(
        fmt::format("npm install {} completed but the package has no runnable bin entry", package.text())));
  }
  // Written in staging, so the marker appears at the final path together with the files it vouches
  // for.
  if (auto marked = write_file(staging / marker_name, package.version); !marked)
    co_return harness_fail(HarnessError::io(marked.error()));
  std::error_code ec;
  // Creates the package level only; the version folder itself comes from the rename.
  std::filesystem::create_directories(install.parent_path(), ec);
  if (ec) co_return harness_fail(io_error(ec));
  // A failed rename usually means the version folder is already there. If it resolves as an
  // install, for example one that another process finished first, it is kept and this staging copy
  // dropped. If not, it is removed and the rename tried once more.
  if (!move_into_place(staging, install)) {
    if (installed_bin(package, bin, env)) {
      remove_quietly(staging);
    } else {
      remove_quietly(install);
      if (auto moved = move_into_place(staging, install); !moved)
        co_return harness_fail(HarnessError::io(moved.error()));
    }
  }
  // Resolved again because the path returned must point into the final folder, not into staging;
  // this also serves the case where another process's install was kept.
  if (auto found = installed_bin(package, bin, env)) co_return *found;
  co_return harness_fail(HarnessError::adapter_install(
      fmt::format("install of {} finished but its bin entry did not resolve", package.text())));
}

HarnessResult<AdapterCommand> command_for_bin(const std::filesystem::path& path, const env::Environment& env,
                                              executable::ExecutableCache& cache) {
  // Lowercased so that ".CMD" and ".Bat" are refused too.
  auto ext = text::ascii_lower(path.extension().string());
  if (ext == ".cmd" || ext == ".bat")
    return harness_fail(HarnessError::adapter_install(fmt::format(
        "managed adapter entry {} is a Windows batch wrapper; install a package exposing a JavaScript entry or native "
        ".exe instead",
        path.string())));
  // The first 64 bytes hold both the magic numbers and a DOS header's offset
  // of its PE header (at 60).
  auto first = fs::read_file_head(path, 64);
  if (!first) return harness_fail(HarnessError::io(std::move(first.error())));
  // Bytes past the end stay zero, so a short file is never read out of bounds; `got` tells real
  // bytes from that padding.
  auto four_at = [](std::string_view bytes, std::size_t at) {
    std::array<unsigned char, 4> out{};
    for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[at + i]);
    return out;
  };
  const std::array<unsigned char, 4> head = four_at(*first, 0);
  const std::size_t got = std::min<std::size_t>(first->size(), 4);
  auto le32 = [](const std::array<unsigned char, 4>& b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  };
  bool native = false;
  if (got == 4) {
    auto magic = le32(head);
    // The numbers are listed in both byte orders, as le32 reads the file one way only: bytes CF FA
    // ED FE give 0xFEEDFACF, and the reverse order gives 0xCFFAEDFE.
    native = (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') || magic == 0xFEEDFACE ||
             magic == 0xFEEDFACF || magic == 0xCAFEBABE || magic == 0xCEFAEDFE || magic == 0xCFFAEDFE ||
             magic == 0xBEBAFECA;
  }
  // "MZ" alone proves little, as a text file can begin with those letters; the file counts as
  // native only if the PE signature stands where the header points.
  if (!native && got >= 2 && head[0] == 'M' && head[1] == 'Z') {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return harness_fail(io_error(ec));
    if (first->size() == 64) {
      auto offset = le32(four_at(*first, 60));
      // Everything up to the signature is read into memory, so the offset is capped at 1 MiB. An
      // offset of 128 needs a file of at least 132 bytes, and 132 are read.
      if (offset <= 0x100000 && size >= std::uintmax_t(offset) + 4) {
        auto upto = fs::read_file_head(path, std::size_t(offset) + 4);
        // The second read can fail or come up short if the file changed meanwhile; `native` then
        // stays false and the file goes to node.
        if (upto && upto->size() == std::size_t(offset) + 4) {
          const auto pe = four_at(*upto, offset);
          native = pe[0] == 'P' && pe[1] == 'E' && pe[2] == 0 && pe[3] == 0;
        }
      }
    }
  }
  if (native) return AdapterCommand{path, {}};
  std::optional<std::filesystem::path> node;
  // The node beside npm is preferred, so the adapter runs with the node from the same folder; the
  // wider search is the fallback.
  if (auto npm = npm_tools::find_npm(env); npm && is_regular(npm->parent_path() / "node"))
    node = npm->parent_path() / "node";
  if (!node) node = npm_tools::find_executable("node", {}, env, cache);
  if (!node)
    return harness_fail(HarnessError::binary_not_found(
        "node (required to run the agent's npm-distributed ACP adapter; searched PATH, the login shell's PATH, and "
        "fnm/nvm/volta/pnpm/bun install dirs)"));
  return AdapterCommand{*node, {path.string()}};
}

rt::Awaitable<void> prewarm_adapter(AdapterPackage package, std::string bin, std::string display,
                                    env::Environment env, const rt::Clock& clock,
                                    std::optional<std::string> integrity) {
  // `display` is copied while the rest is moved, because both log lines below still need it. A
  // failure ends in the log, and a later ensure_adapter starts the install again.
  auto found =
      co_await ensure_adapter(std::move(package), std::move(bin), display, std::move(env), clock, std::move(integrity));
  if (found) LOG_INFO(log_target, fmt::format("prewarmed {} ACP adapter", display), {"adapter", found->string()});
  else LOG_WARN(log_target, fmt::format("prewarm of the {} ACP adapter failed: {}", display, found.error().text()));
}

}  // namespace tessarin::harness::adapter_install
