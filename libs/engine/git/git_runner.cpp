#include "engine/git/git_runner.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include <limits>
#include <set>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/fs/read_file.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/git/frozen_config.hpp"
#include "engine/git/git_confinement.hpp"
#include "engine/git/git_folder_writes.hpp"
#include "engine/git/git_stop.hpp"
#include "engine/git/private_index.hpp"
#include "engine/git/settings_carry.hpp"
#include "harness/process/alone_children.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/output.hpp"
#include "harness/process/terminate.hpp"


namespace tessarin::engine::git {

namespace process = harness::process;
namespace asio = boost::asio;

namespace {

// Set for every confined command: the fsmonitor hook and hooks are the
// checkout's programs that even read-only commands can start;
// log.showSignature makes log and show verify signatures, and a verification
// (also one a format asks for) runs the configured signing program. Git stays
// out of submodules, whose own configuration the runner never reads, and
// off the transports that run a command the remote's URL names.
constexpr std::array<std::string_view, 24> confined_config = {
    "-c", "core.fsmonitor=false",          "-c", "core.hooksPath=/dev/null",
    "-c", "log.showSignature=false",       "-c", "gpg.program=false",
    "-c", "gpg.ssh.program=false",         "-c", "gpg.x509.program=false",
    "-c", "submodule.recurse=false",       "-c", "fetch.recurseSubmodules=false",
    "-c", "diff.submodule=short",          "-c", "status.submoduleSummary=false",
    "-c", "protocol.ext.allow=never",      "-c", "protocol.fd.allow=never"};

// Subcommands that never read work tree files, so no content filter can
// run in them; every other subcommand gets the filters emptied.
constexpr std::array<std::string_view, 20> without_content = {
    "branch",     "cat-file",   "config",  "count-objects", "describe", "for-each-ref", "interpret-trailers",
    "log",        "ls-remote",  "ls-tree", "merge-base",    "name-rev", "remote",       "rev-list",
    "rev-parse",  "shortlog",   "show",    "show-ref",      "symbolic-ref", "version"};

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string_view subcommand(const std::vector<std::string>& args) {
  return args.empty() ? std::string_view() : std::string_view(args.front());
}

bool reads_work_tree(const std::vector<std::string>& args) {
  auto sub = subcommand(args);
  return std::find(without_content.begin(), without_content.end(), sub) == without_content.end();
}

// Commands that read the repository and write nothing of it, so that on a
// full data folder their copies may take the room the engine keeps there
// (frozen_config.hpp): diffs, the refs and the history. `branch` and
// `symbolic-ref` only in their listing and reading forms.
bool writes_nothing(const std::vector<std::string>& args) {
  const auto sub = subcommand(args);
  if (is_one_of(sub, {"blame", "cat-file", "describe", "diff", "for-each-ref", "log", "ls-files", "ls-tree",
                      "merge-base", "name-rev", "rev-list", "rev-parse", "show", "show-ref", "status"}))
    return true;
  const auto rest = std::span(args).subspan(args.empty() ? 0 : 1);
  if (sub == "symbolic-ref")
    return std::count_if(rest.begin(), rest.end(), [](const std::string& a) { return !a.starts_with("-"); }) <= 1;
  if (sub == "branch")
    return std::all_of(rest.begin(), rest.end(), [](const std::string& a) {
      return is_one_of(a, {"--list", "--show-current", "-a", "--all", "-r", "--remotes", "-v", "-vv", "--no-color",
                           "--no-column"}) ||
             a.starts_with("--format=") || a.starts_with("--sort=");
    });
  return false;
}

// The command line git gets: the caller's arguments behind the switches of
// its trust level.
std::vector<std::string> command_line(const std::vector<std::string>& args, GitTrust trust) {
  if (trust == GitTrust::as_given) return args;
  std::vector<std::string> line(confined_config.begin(), confined_config.end());
  if (args.empty()) return line;
  line.push_back(args.front());
  auto sub = subcommand(args);
  // Porcelain diffs run diff.external and diff.<driver>.command /
  // .textconv unless told not to; blame runs textconv.
  if (is_one_of(sub, {"diff", "log", "show", "whatchanged"})) {
    line.emplace_back("--no-ext-diff");
    line.emplace_back("--no-textconv");
  } else if (sub == "blame") {
    line.emplace_back("--no-textconv");
  }
  // A submodule's work tree is compared by a git started inside it, which
  // would act on the submodule's own configuration; its recorded commit
  // still counts.
  if (is_one_of(sub, {"diff", "status"})) line.emplace_back("--ignore-submodules=dirty");
  // A submodule's fetch would run the transport its own configuration names.
  if (sub == "fetch") line.emplace_back("--no-recurse-submodules");
  line.insert(line.end(), args.begin() + 1, args.end());
  return line;
}

// ["a", "b"]: each text quoted and escaped, as the failure texts show
// argument lists and folders.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(text::decode_lossy(args[i]));
  }
  return out + "]";
}

std::string folder_text(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return "None";
  return "Some(" + debug_quoted(text::decode_lossy(folder->native())) + ")";
}

std::string first_arg(const std::vector<std::string>& args) {
  return args.empty() ? std::string("?") : args.front();
}

Error start_failure(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& folder,
                    const Error& error) {
  auto causes = error.causes();
  const std::string& os_text = causes.empty() ? error.message() : causes.back();
  return Error(fmt::format("git {} in {} failed to start: {}", quoted_list(args), folder_text(folder), os_text),
               error.code());
}

// Stops the output readers when the call ends early; they end by themselves
// once the group is gone, unless something left the group with the pipes.
struct AbortOnExit {
  rt::AbortHandle out;
  rt::AbortHandle err;
  ~AbortOnExit() {
    out.abort();
    err.abort();
  }
};

// Standard output up to `cap` bytes, read in 64 KiB chunks. A chunk that
// does not fit is cut at the cap and git is asked to stop at once, so a
// huge output is never produced, let alone kept; what it writes until it
// has stopped is read and dropped, so that no full pipe holds it up.
struct CappedOutput {
  std::string bytes;
  bool truncated = false;
};

rt::Awaitable<CappedOutput> read_capped(fs::UniqueFd pipe, std::size_t cap, std::optional<GitStop> stop) {
  CappedOutput out;
  if (!pipe) co_return out;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && !out.truncated) {
      if (out.bytes.size() + n <= cap) {
        out.bytes.append(chunk.data(), n);
      } else {
        out.bytes.append(chunk.data(), cap - out.bytes.size());
        out.truncated = true;
        if (stop) ask_to_stop(*stop);
      }
    }
    if (ec) break;
  }
  co_return out;
}

// Writes `bytes` to git's standard input and closes it. A write error (git
// ended without reading everything) ends the write; git's exit tells why.
rt::Awaitable<void> write_input(fs::UniqueFd pipe, std::string bytes) {
  if (!pipe) co_return;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

rt::Awaitable<Result<GitOutput>> gather(process::Child& child, rt::JoinHandle<CappedOutput>& out,
                                        rt::JoinHandle<std::string>& err) {
  auto status = co_await child.wait();
  auto out_bytes = co_await out.join();
  auto err_bytes = co_await err.join();
  if (!status) co_return fail(std::move(status.error()));
  CappedOutput kept = out_bytes ? std::move(*out_bytes) : CappedOutput{};
  co_return GitOutput{*status, std::move(kept.bytes), err_bytes.value_or(std::string()), kept.truncated};
}

// Git as the runner starts it, from `base`.
process::Command git_command(const env::Environment& base) { return process::Command("git", base); }

// What a call must remove once its git is gone (the private copies git
// reads), taken when the call is dropped while git runs: git goes on
// reading them until its guard has stopped it.
using LeftoversOnDrop = std::function<std::move_only_function<void()>()>;

rt::Awaitable<Result<GitOutput>> spawn_and_wait(process::Command command,
                                                const std::optional<std::filesystem::path>& folder,
                                                const std::vector<std::string>& args,
                                                std::vector<std::string> line,
                                                const std::vector<std::pair<std::string, std::string>>& env,
                                                const rt::Clock& clock, rt::Duration limit,
                                                std::optional<std::size_t> cap = std::nullopt,
                                                std::optional<std::string> input = std::nullopt,
                                                process::AloneChildren* alone_children = nullptr,
                                                std::string then = {}, process::AfterEnd after_end = {},
                                                LeftoversOnDrop leftovers = {},
                                                const std::vector<std::filesystem::path>& lock_folders = {}) {
  command.args = std::move(line);
  command.cwd = folder;
  const bool alone = !command.dies_with_engine;
  command.stdin_mode = input ? process::Stdio::pipe : process::Stdio::null;
  command.stdout_mode = alone ? process::Stdio::memory : process::Stdio::pipe;
  command.stderr_mode = command.stdout_mode;
  // A session of its own, not only a group: a group in the engine's session
  // is orphaned when the engine dies, and the kernel then sends SIGHUP and
  // SIGCONT to it if the guard has frozen it meanwhile, so that git dies
  // wherever it was, a lock it was making left behind.
  command.grouping = process::Grouping::new_session;
  for (const auto& [name, value] : env) command.set_env(name, value);
  // One that does not finish alone is stopped as git cleans up after
  // itself, never killed at once (git_stop.hpp).
  if (!alone) {
    if (auto guarded = start_under_guard(command, lock_folders); !guarded)
      co_return fail(start_failure(args, folder, guarded.error()));
  }

  // A git that finishes alone is noted before it starts, its note's id in
  // its environment.
  std::optional<process::AloneRun> run;
  std::string note;
  if (alone) {
    if (input) co_return fail("git that finishes alone takes no input");
    if (!alone_children || !folder) co_return fail("git that finishes alone has nobody to wait for it");
    run = process::AloneRun{*folder, "git " + first_arg(args), limit,
                            cap.value_or(std::numeric_limits<std::size_t>::max() - 1), std::move(then),
                            std::move(after_end)};
    auto noted = co_await alone_children->note_ahead(*run);
    if (!noted) {
      // Git never ran: the carry-back finds nothing and removes the copy.
      if (run->after_end && !run->then.empty()) co_await run->after_end(run->then);
      co_return fail(std::move(noted.error()));
    }
    note = std::move(*noted);
    command.set_env(std::string(process::AloneChildren::note_variable), note);
  }
  auto child = process::spawn(command);
  if (!child) {
    if (alone) {
      co_await alone_children->forget(note);
      // Nothing was written: the carry-back finds nothing and removes the copy.
      if (run->after_end && !run->then.empty()) co_await run->after_end(run->then);
    }
    co_return fail(start_failure(args, folder, child.error()));
  }
  if (alone) {
    auto ran = co_await alone_children->finish(std::move(*child), std::move(*run), std::move(note));
    if (!ran) {
      if (rt::is_timeout(ran.error()))
        co_return fail(fmt::format("git {} timed out after {} s", first_arg(args),
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      co_return fail(std::move(ran.error()));
    }
    co_return GitOutput{ran->raw_status, std::move(ran->out), std::move(ran->err), ran->truncated};
  }
  // A call that is cancelled or times out leaves nothing of git running,
  // once git had its grace to clean up; a git that ended by itself keeps
  // whatever it chose to leave behind (a credential cache daemon, say).
  StopOnDrop stop;
  stop.stop = git_stop_of(*child);
  // Dropped while git runs: what it reads goes once it is gone.
  struct LeftoversAfterEnd {
    process::Child& child;
    const StopOnDrop& stop;
    LeftoversOnDrop& leftovers;
    ~LeftoversAfterEnd() {
      if (stop.stop && leftovers) child.after_ended(leftovers());
    }
  } leftovers_after_end{*child, stop, leftovers};

  auto ex = co_await boost::asio::this_coro::executor;
  auto out = rt::spawn(ex, read_capped(std::move(child->stdout_pipe), cap.value_or(std::numeric_limits<std::size_t>::max()),
                                       stop.stop));
  auto err = rt::spawn(ex, process::read_to_end(std::move(child->stderr_pipe)));
  AbortOnExit readers{out.abort_handle(), err.abort_handle()};
  std::optional<rt::JoinHandle<void>> writer;
  if (input) writer.emplace(rt::spawn(ex, write_input(std::move(child->stdin_pipe), std::move(*input))));
  struct AbortWriter {
    std::optional<rt::JoinHandle<void>>& writer;
    ~AbortWriter() {
      if (writer) writer->abort_handle().abort();
    }
  } stop_writer{writer};

  auto ran = co_await rt::with_timeout(clock, limit, gather(*child, out, err));
  if (!ran) {
    if (rt::is_timeout(ran.error())) {
      // Kept armed while git is stopped: a call dropped meanwhile still
      // leaves the copies git reads until it is gone.
      if (stop.stop) {
        co_await stop_git(*child, *stop.stop, clock);
        stop.stop.reset();
      }
      co_return fail(fmt::format("git {} timed out after {} s", first_arg(args),
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    co_return fail(std::move(ran.error()));
  }
  stop.stop.reset();
  co_return std::move(*ran);
}

// The number of GIT_CONFIG_KEY_n pairs git inherits from the engine; the
// runner's pairs go after them.
std::size_t inherited_config_count(const env::Environment& base) {
  auto value = git_inherited_env(base, "GIT_CONFIG_COUNT");
  if (!value || value->empty()) return 0;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  return ec == std::errc{} && end == value->data() + value->size() ? n : 0;
}

// The configuration git reads in `folder`, each setting with its scope.
// Reading configuration runs nothing. Failures name the caller's command.
// `file`: that file's settings alone.
rt::Awaitable<Result<std::vector<GitSetting>>> list_settings(
    const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& for_args,
    const env::Environment& base, const rt::Clock& clock, rt::Duration limit,
    const std::vector<std::pair<std::string, std::string>>& env = {},
    const std::optional<std::filesystem::path>& file = std::nullopt) {
  std::vector<std::string> args = {"config", "--list", "--show-scope", "-z"};
  if (file) args.insert(args.begin() + 1, {"--file", file->string()});
  auto line = command_line(args, GitTrust::confined);
  auto listed = co_await spawn_and_wait(git_command(base), folder, for_args, std::move(line), env, clock, limit);
  if (!listed) co_return fail(std::move(listed.error()));
  if (!listed->success()) {
    auto err = git_text(listed->err);
    if (!err.empty()) co_return fail(Error::git(err));
    co_return fail(fmt::format("git config failed ({})", git_exit_status_text(listed->raw_status)));
  }
  co_return parse_git_settings(listed->out);
}

}  // namespace

GitOptions query_options(const rt::Clock& clock, env::Environment base_env) {
  return GitOptions{
      .trust = GitTrust::confined, .time_limit = git_query_time_limit, .clock = clock, .base_env = std::move(base_env)};
}

std::optional<std::string> git_inherited_env(const env::Environment& base, std::string_view name) {
  return git_command(base).inherited_env(name);
}

bool GitOutput::success() const noexcept { return WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == 0; }

namespace {

// The configuration pairs of `pairs` as GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n
// after the ones git inherits, with the new count.
void add_config_env(std::vector<std::pair<std::string, std::string>>& env,
                    const std::vector<std::pair<std::string, std::string>>& pairs,
                    const env::Environment& base) {
  if (pairs.empty()) return;
  auto n = inherited_config_count(base);
  for (const auto& [key, value] : pairs) {
    env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", n), key);
    env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", n), value);
    ++n;
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(n));
}

// What a confined `args` is given on top of the configuration of `folder`.
rt::Awaitable<Result<GitConfinement>> confinement(const std::optional<std::filesystem::path>& folder,
                                                  const std::vector<std::string>& args, FilterUse filters,
                                                  bool reaches_remotes, const env::Environment& base,
                                                  const rt::Clock& clock, rt::Duration limit) {
  auto settings = co_await list_settings(folder, args, base, clock, limit);
  if (!settings) co_return fail(std::move(settings.error()));
  co_return confine_settings(*settings, filters, reaches_remotes, base);
}

// Every transport git 2.39 knows by name: the ones it speaks itself, the
// remote helpers it ships (curl's for http, https, ftp and ftps; ext and
// fd) and its test helper. Git reads a per-name `protocol.<name>.allow`
// before the general `protocol.allow`, whatever their scopes.
constexpr std::array<std::string_view, 10> transport_names = {"file", "git", "ssh",  "http", "https",
                                                              "ftp",  "ftps", "ext", "fd",   "testgit"};

struct TransportsOff {
  std::vector<std::string> line;                             // switches, read after every scope
  std::vector<std::pair<std::string, std::string>> config;   // names "-c" would split at "="
};

// Switches that turn off every transport, each by its own name: those git
// knows and any other a listed `protocol.<name>.allow` names (a remote
// helper's), so that no scope's own per-name setting turns one back on.
TransportsOff transports_off(const std::vector<GitSetting>& judged) {
  TransportsOff out;
  std::set<std::string, std::less<>> named(transport_names.begin(), transport_names.end());
  for (const auto& setting : judged) {
    auto k = split_setting_key(setting.key);
    if (k.section == "protocol" && k.has_subsection && k.name == "allow") named.emplace(k.subsection);
  }
  out.line = {"-c", "protocol.allow=never"};
  for (const auto& name : named) {
    if (name.find('=') == std::string::npos) {
      out.line.emplace_back("-c");
      out.line.push_back(fmt::format("protocol.{}.allow=never", name));
    } else {
      out.config.emplace_back(fmt::format("protocol.{}.allow", name), "never");
    }
  }
  return out;
}

// What a new repository's git (`init`) is pinned to. Nothing of it exists
// to freeze, and no repository around its folder may lend it settings, so
// git is pinned to the git folder it makes (GIT_DIR: no discovery), which
// must not be there yet: a git folder already there holds a configuration
// nobody judged.
rt::Awaitable<Result<std::vector<std::pair<std::string, std::string>>>> new_repository_env(
    const std::optional<std::filesystem::path>& folder, const env::Environment& base) {
  const auto at = folder.value_or(std::filesystem::current_path());
  std::filesystem::path git_dir = at / ".git";
  if (auto named = git_inherited_env(base, "GIT_DIR"); named && !named->empty()) {
    git_dir = std::filesystem::path(*named);
    if (git_dir.is_relative()) git_dir = at / git_dir;
  }
  auto look = [git_dir] {
    struct stat st {};
    return ::lstat(git_dir.c_str(), &st) == 0;
  };
  auto there = co_await rt::run_blocking(std::move(look));
  if (!there) co_return fail(std::move(there.error()));
  if (*there)
    co_return fail(fmt::format("refusing to run git init over {}: a git folder is there already, and the engine's "
                               "git reads no configuration it has not judged",
                               git_dir.string()));
  co_return std::vector<std::pair<std::string, std::string>>{{"GIT_DIR", git_dir.string()}};
}

// The real common git folder of the repository git finds in `folder`, as
// git will be pinned to it: the one the environment names, else the one
// the pinned git folder names (`commondir`), else git's own answer; none
// outside a repository.
rt::Awaitable<Result<std::optional<std::filesystem::path>>> real_common_dir(
    const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& for_args,
    const env::Environment& base, const rt::Clock& clock, rt::Duration limit) {
  auto absolute = [&](std::string named) {
    std::filesystem::path p(std::move(named));
    if (p.is_relative() && folder) p = *folder / p;
    return p;
  };
  if (auto named = git_inherited_env(base, "GIT_COMMON_DIR"); named && !named->empty())
    co_return std::optional(absolute(std::move(*named)));
  if (auto git_dir = git_inherited_env(base, "GIT_DIR"); git_dir && !git_dir->empty()) {
    auto read = [dir = absolute(std::move(*git_dir))] { return common_git_dir(dir); };
    auto common = co_await rt::run_blocking(std::move(read));
    if (!common) co_return fail(std::move(common.error()));
    co_return std::optional(std::move(*common));
  }
  std::vector<std::string> args = {"rev-parse", "--path-format=absolute", "--git-common-dir"};
  auto line = command_line(args, GitTrust::confined);
  // Nothing is judged yet: this git locates the folder to judge, reaches
  // nothing, and has every transport off, each by its own name.
  auto off = transports_off({});
  line.insert(line.begin(), off.line.begin(), off.line.end());
  auto asked = co_await spawn_and_wait(git_command(base), folder, for_args, std::move(line), {}, clock, limit);
  if (!asked) co_return fail(std::move(asked.error()));
  if (!asked->success()) co_return std::optional<std::filesystem::path>();
  auto named = git_text(asked->out);
  if (named.empty()) co_return std::optional<std::filesystem::path>();
  co_return std::optional(absolute(std::move(named)));
}

// A variable of the git's environment: the caller's, else the inherited one.
std::optional<std::string> named_env(const GitOptions& options, std::string_view name) {
  for (auto it = options.env.rbegin(); it != options.env.rend(); ++it)
    if (it->first == name) return it->second;
  return git_inherited_env(options.base_env, name);
}

// The git folder git finds in `folder`: the one the environment names
// (GIT_DIR, the caller's first), else git's own answer; none where git finds
// no repository.
rt::Awaitable<Result<std::optional<std::filesystem::path>>> checkout_git_dir(
    const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& for_args,
    const GitOptions& options) {
  auto absolute = [&](std::string text) {
    std::filesystem::path p(std::move(text));
    if (p.is_relative() && folder) p = *folder / p;
    return p;
  };
  using Found = std::optional<std::filesystem::path>;
  if (auto git_dir = named_env(options, "GIT_DIR"); git_dir && !git_dir->empty()) co_return Found(absolute(*git_dir));
  std::vector<std::string> args = {"rev-parse", "--absolute-git-dir"};
  auto line = command_line(args, GitTrust::confined);
  // Like the common folder's lookup: it locates, reaches nothing.
  auto off = transports_off({});
  line.insert(line.begin(), off.line.begin(), off.line.end());
  auto asked = co_await spawn_and_wait(git_command(options.base_env), folder, for_args, std::move(line), options.env,
                                       options.clock, options.time_limit);
  if (!asked) co_return fail(std::move(asked.error()));
  auto dir = git_text(asked->out);
  if (!asked->success() || dir.empty()) co_return Found();
  co_return Found(absolute(std::move(dir)));
}

// The index a git that refreshes it reads in `folder`: the one of the git
// folder it finds; none where the caller names an index of its own
// (GIT_INDEX_FILE) or git finds no repository.
rt::Awaitable<Result<std::optional<std::filesystem::path>>> checkout_index(
    const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& for_args,
    const GitOptions& options) {
  using Found = std::optional<std::filesystem::path>;
  if (named_env(options, "GIT_INDEX_FILE")) co_return Found();
  auto dir = co_await checkout_git_dir(folder, for_args, options);
  if (!dir) co_return fail(std::move(dir.error()));
  if (!*dir) co_return Found();
  co_return Found(**dir / "index");
}

// The git folders whose locks are this git's own, for its guard to remove
// those a stop leaves (git_stop.hpp): the common folder (the one judged,
// else the one the caller pins, else git's answer for `folder`), the git
// folder and the folder of the index the caller names, and the engine's
// own copies this git reads, each resolved once, here, to a path with no
// link. A git folder located nowhere gives none: the guard then removes
// nothing there, and a work tree is never among them.
rt::Awaitable<std::vector<std::filesystem::path>> git_lock_folders(
    const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& args,
    const GitOptions& options, std::optional<std::filesystem::path> common,
    const std::optional<FrozenCommonDir>& frozen, const std::optional<KeptIndex>& kept_index) {
  auto absolute = [&](std::string named) {
    std::filesystem::path p(std::move(named));
    if (p.is_relative() && folder) p = *folder / p;
    return p;
  };
  std::vector<std::filesystem::path> named;
  const auto git_dir = named_env(options, "GIT_DIR");
  if (git_dir && !git_dir->empty()) named.push_back(absolute(*git_dir));
  if (auto index = named_env(options, "GIT_INDEX_FILE"); index && !index->empty())
    named.push_back(absolute(*index).parent_path());
  if (frozen) named.push_back(frozen->dir);
  if (kept_index) named.push_back(kept_index->path().parent_path());
  // Nothing to locate where git takes no lock of a repository's.
  const bool locate = !common && folder && !reports_git_folders(args) && !is_one_of(subcommand(args), {"init", "version"});
  if (locate) {
    if (auto pinned = named_env(options, "GIT_COMMON_DIR"); pinned && !pinned->empty()) {
      common = absolute(*pinned);
    } else if (!git_dir || git_dir->empty()) {
      auto found = co_await real_common_dir(folder, args, options.base_env, options.clock, options.time_limit);
      if (found && *found) common = std::move(**found);
    }
  }
  auto resolve = [named = std::move(named), common, from_git_dir = locate && !common && git_dir && !git_dir->empty(),
                  git_dir = git_dir ? absolute(*git_dir) : std::filesystem::path()]() mutable {
    if (common) named.push_back(*common);
    else if (from_git_dir) named.push_back(common_git_dir(git_dir));
    std::vector<std::filesystem::path> resolved;
    for (const auto& path : named) {
      std::error_code ec;
      auto real = std::filesystem::canonical(path, ec);
      if (!ec && std::ranges::find(resolved, real) == resolved.end()) resolved.push_back(std::move(real));
    }
    return resolved;
  };
  auto resolved = co_await rt::run_blocking(std::move(resolve));
  co_return resolved ? std::move(*resolved) : std::vector<std::filesystem::path>();
}

}  // namespace

rt::Awaitable<Result<GitOutput>> run_git(std::optional<std::filesystem::path> folder, std::vector<std::string> args,
                                         GitOptions options) {
  const rt::Clock& clock = options.clock;
  std::vector<std::pair<std::string, std::string>> env = {{"GIT_TERMINAL_PROMPT", "0"}};
  auto line = command_line(args, options.trust);
  // What the confined git reads in place of the repository's own
  // configuration, and the settings judged for it.
  std::optional<FrozenCommonDir> frozen;
  std::vector<GitSetting> judged;
  // What a git that makes or moves git folders is checked against.
  JudgedGitFolders judged_folders;
  // The real common folder judged for it, where it was.
  std::optional<std::filesystem::path> judged_common;
  // The kept copy of the index a diff reads, held until git ended.
  std::optional<KeptIndex> kept_index;
  if (options.trust != GitTrust::as_given) {
    // A background status must not take the index lock from under the
    // agent's own git.
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  }
  if (options.trust != GitTrust::as_given && !is_one_of(subcommand(args), {"config", "version"})) {
    // Any other command may reach a remote (a partial clone fetches what it
    // lacks) or start a filter. The settings go through the environment: a
    // driver name may hold "=", which "-c" would split at.
    const auto filters =
        options.trust == GitTrust::confined && reads_work_tree(args) ? FilterUse::none : FilterUse::users;
    const bool reaches_remotes = is_one_of(subcommand(args), {"fetch", "ls-remote"});
    // A git that only reports where the git folders lie reads the live
    // files (git_folder_writes.hpp says why).
    const bool reads_live = judged_config() == JudgedConfig::listing_only || reports_git_folders(args);
    std::vector<std::pair<std::string, std::string>> pinned;
    std::optional<std::filesystem::path> common;
    if (subcommand(args) == "init") {
      // Named, not a temporary in the awaited call (GCC 12 destroys those twice).
      auto pinning = new_repository_env(folder, options.base_env);
      auto made = co_await std::move(pinning);
      if (!made) co_return fail(std::move(made.error()));
      pinned = std::move(*made);
      env.insert(env.end(), pinned.begin(), pinned.end());
    } else if (!reads_live) {
      auto found = co_await real_common_dir(folder, args, options.base_env, clock, options.time_limit);
      if (!found) co_return fail(std::move(found.error()));
      common = std::move(*found);
      judged_common = common;
      // The listing reads the common folder that the copy links to.
      if (common) pinned.emplace_back("GIT_COMMON_DIR", common->string());
    }
    auto listed = co_await list_settings(folder, args, options.base_env, clock, options.time_limit, pinned);
    if (!listed) co_return fail(std::move(listed.error()));
    judged = std::move(*listed);
    auto confined = confine_settings(judged, filters, reaches_remotes, options.base_env);
    if (!confined) co_return fail(std::move(confined.error()));
    if (reports_git_folders(args) || moves_git_folders(args) || subcommand(args) == "init") {
      // No transport at all (no partial clone fetches what it lacks), each
      // off by its own name, which no scope's per-name setting outranks.
      auto off = transports_off(judged);
      line.insert(line.begin(), off.line.begin(), off.line.end());
      confined->config.insert(confined->config.end(), off.config.begin(), off.config.end());
    }
    add_config_env(env, confined->config, options.base_env);
    env.insert(env.end(), confined->env.begin(), confined->env.end());
    if (!reads_live && subcommand(args) != "init") {
      // Named first: GCC 12 destroys a lambda temporary of a co_await twice.
      const auto room = !options.finishes_alone && writes_nothing(args) ? CopyRoom::kept_for_reads : CopyRoom::own;
      auto make = [common, text = frozen_config_text(judged), env = options.base_env, room] {
        return make_frozen_common_dir(common, text, env, room);
      };
      auto made = co_await rt::run_blocking(std::move(make));
      if (!made) co_return fail(std::move(made.error()));
      frozen = std::move(*made);
      env.emplace_back("GIT_COMMON_DIR", frozen->dir.string());
      if (frozen->common && refreshes_index(args)) {
        auto index = co_await checkout_index(folder, args, options);
        if (!index) {
          remove_frozen_common_dir(*frozen);
          co_return fail(std::move(index.error()));
        }
        if (*index) {
          // On a full disk the index is copied into the copy, whose room the
          // engine takes back with it; a kept index would hold on to it.
          std::optional<Result<std::optional<KeptIndex>>> kept;
          if (!frozen->in_kept_room) {
            auto keep = [from = **index, base = options.base_env] { return use_kept_index(from, base); };
            kept.emplace(co_await rt::run_blocking(std::move(keep)));
          }
          if (kept && *kept && **kept) {
            kept_index.emplace(std::move(***kept));
            env.emplace_back("GIT_INDEX_FILE", kept_index->path().string());
            // Its refresh written back whole: a split index would write
            // its shared part into the user's git folder.
            line.insert(line.begin(), {"-c", "core.splitIndex=false"});
            // A status writes its refresh back only where it may take
            // optional locks; the one it takes is the copy's own.
            if (subcommand(args) == "status") env.emplace_back("GIT_OPTIONAL_LOCKS", "1");
          } else {
            if (kept && !*kept)
              LOG_WARN("tessarin_engine::repos", "a diff reads a copy of the index that it cannot refresh",
                       {"error", kept->error().message()});
            auto copy = [from = **index, to = frozen->dir] { return make_private_index(from, to); };
            auto placed = co_await rt::run_blocking(std::move(copy));
            if (placed && *placed) env.emplace_back("GIT_INDEX_FILE", (*placed)->string());
            else if (!placed)
              LOG_WARN("tessarin_engine::repos", "a diff reads the live index: its copy could not be made",
                       {"error", placed.error().message()});
          }
        }
      }
      // Checked as late as can be: the folders it writes are looked at
      // just before it starts.
      if (moves_git_folders(args)) {
        // Its own git folder in the copy takes the HEAD of the one it finds.
        auto git_dir = co_await checkout_git_dir(folder, args, options);
        if (!git_dir) {
          remove_frozen_common_dir(*frozen);
          co_return fail(std::move(git_dir.error()));
        }
        auto prepare = [dir = *frozen, args, found = *git_dir] { return prepare_git_folder_writes(dir, args, found); };
        auto prepared = co_await rt::run_blocking(std::move(prepare));
        if (!prepared) {
          remove_frozen_common_dir(*frozen);
          co_return fail(std::move(prepared.error()));
        }
        judged_folders = std::move(*prepared);
        auto start = git_folder_writes_start(*frozen, args);
        env.insert(env.end(), start.env.begin(), start.env.end());
        line.insert(line.begin(), start.switches.begin(), start.switches.end());
      }
    }
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  auto command = git_command(options.base_env);
  command.dies_with_engine = !options.finishes_alone;
  // A git that finishes alone carries its settings back once it ended,
  // whether or not its call still waits, or at the next start after the
  // engine's death: what was judged for its copy is kept beside the copy.
  std::string then;
  process::AfterEnd after_end;
  // The settings its command writes: the only ones carried back.
  const auto writes = settings_writes(args);
  if (frozen && options.finishes_alone) {
    auto keep = [dir = *frozen, &judged, &writes] { return keep_judged_settings(dir, judged, writes); };
    auto kept = co_await rt::run_blocking(std::move(keep));
    if (!kept) {
      remove_frozen_common_dir(*frozen);
      co_return fail(std::move(kept.error()));
    }
    then = std::move(*kept);
    if (!then.empty())
      after_end = [base = options.base_env, clock = &options.clock.get()](std::string noted) {
        return carry_back_noted(std::move(noted), base, *clock);
      };
  }
  // A call dropped before its git started removes the copy at once; one
  // dropped while git runs, once git is gone; one whose git finishes alone
  // leaves it to the carry-back.
  struct RemoveOnDrop {
    std::optional<FrozenCommonDir>& frozen;
    bool armed;
    ~RemoveOnDrop() {
      if (armed && frozen) remove_frozen_common_dir(*frozen);
    }
  } on_drop{frozen, !options.finishes_alone};
  // Dropped once git has started: its copies go only once it is gone.
  LeftoversOnDrop leftovers = [&frozen, &kept_index, &on_drop]() -> std::move_only_function<void()> {
    on_drop.armed = false;
    return [copy = frozen, kept = std::move(kept_index)]() mutable {
      if (copy) remove_frozen_common_dir(*copy);
      kept.reset();
    };
  };
  std::vector<std::filesystem::path> lock_folders;
  if (command.dies_with_engine)
    lock_folders = co_await git_lock_folders(folder, args, options, judged_common, frozen, kept_index);
  auto ran = co_await spawn_and_wait(std::move(command), folder, args, std::move(line), env, clock,
                                     options.time_limit, options.stdout_cap, std::move(options.input),
                                     options.alone_children, std::move(then), std::move(after_end),
                                     std::move(leftovers), lock_folders);
  on_drop.armed = false;
  // What a git that makes or moves git folders wrote of the common folder
  // beside the copy is the real folder's.
  if (frozen && ran && moves_git_folders(args)) {
    auto carry = [dir = *frozen, &judged_folders, at = folder.value_or(std::filesystem::current_path()), args] {
      return carry_git_folder_writes(dir, judged_folders, at, args);
    };
    auto carried = co_await rt::run_blocking(std::move(carry));
    if (!carried) ran = fail(std::move(carried.error()));
  }
  // The copy of a git that finishes alone is its carry-back's to remove.
  if (frozen && (!options.finishes_alone || !frozen->common)) {
    auto carried = co_await carry_over_settings(*frozen, std::move(judged), writes, options.base_env, clock);
    if (!carried)
      LOG_WARN("tessarin_engine::repos", "cannot carry a setting git wrote over to the repository",
               {"error", carried.error().message()});
    auto remove = [dir = *frozen] { remove_frozen_common_dir(dir); };
    (void)co_await rt::run_blocking(std::move(remove));
  }
  // A worktree removed or pruned takes the index copies kept for it along.
  if (subcommand(args) == "worktree") {
    auto let_go = [] { let_go_gone_kept_indexes(); };
    (void)co_await rt::run_blocking(std::move(let_go));
  }
  co_return ran;
}

rt::Awaitable<Result<std::vector<std::pair<std::string, std::string>>>> confined_git_environment(
    std::optional<std::filesystem::path> folder, env::Environment base, const rt::Clock& clock) {
  std::vector<std::pair<std::string, std::string>> env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i + 1 < confined_config.size(); i += 2) {
    std::string_view setting = confined_config[i + 1];
    auto eq = setting.find('=');
    pairs.emplace_back(std::string(setting.substr(0, eq)), std::string(setting.substr(eq + 1)));
  }
  // What the porcelain switches do for the runner's own diffs.
  pairs.emplace_back("diff.external", "");
  // The program reads remotes, URL rewrites included, and fetches nothing
  // (were it to, a rewrite to a command is stopped by the protocol settings).
  std::vector<std::string> args = {"config", "--list"};
  auto confined = co_await confinement(folder, args, FilterUse::none, /*reaches_remotes=*/false, base, clock,
                                       git_query_time_limit);
  if (!confined) co_return fail(std::move(confined.error()));
  pairs.insert(pairs.end(), confined->config.begin(), confined->config.end());
  env.insert(env.end(), confined->env.begin(), confined->env.end());
  add_config_env(env, pairs, base);
  co_return env;
}

rt::Awaitable<Result<std::string>> git(std::optional<std::filesystem::path> folder, std::vector<std::string> args,
                                       GitOptions options) {
  auto first = first_arg(args);
  auto ran = co_await run_git(std::move(folder), std::move(args), std::move(options));
  if (!ran) co_return fail(std::move(ran.error()));
  co_return git_outcome(first, *ran);
}

Result<std::string> git_outcome(std::string_view subcommand, const GitOutput& ran) {
  if (ran.success()) return git_text(ran.out);
  auto err = git_text(ran.err);
  if (!err.empty()) return fail(Error::git(err));
  return fail(fmt::format("git {} failed ({})", subcommand, git_exit_status_text(ran.raw_status)));
}

std::string git_text(std::string_view bytes) { return std::string(text::trim(text::decode_lossy(bytes))); }

std::string git_exit_status_text(int raw_status) {
  if (WIFEXITED(raw_status)) return fmt::format("exit status: {}", WEXITSTATUS(raw_status));
  if (WIFSIGNALED(raw_status)) {
    int signo = WTERMSIG(raw_status);
    const char* name = ::sigabbrev_np(signo);
    auto text = name != nullptr ? fmt::format("signal: {} (SIG{})", signo, name) : fmt::format("signal: {}", signo);
    if (WCOREDUMP(raw_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {} {:#x}", raw_status, raw_status);
}

Result<void> check_outside_ref(std::string_view ref) {
  if (!ref.empty() && ref.front() == '-')
    return fail(fmt::format("refusing the git name {}: it begins with \"-\"", debug_quoted(text::decode_lossy(ref))));
  return {};
}

}  // namespace tessarin::engine::git
