/*
 * Installs one Codex release into a standalone installation. install_codex_release checks the
 * names and hands over to Install::run, which finds the release asset, takes the install lock and
 * makes the staging folder. Install::staged then downloads, checks, unpacks, moves and activates,
 * each step depending on the one before. Progress goes out through the shared update state, and
 * file work runs on the blocking pool. An empty result means success, a string is the reason for
 * stopping. The archive and staging folder are removed on every path, by run itself or by
 * Leftovers.
 */
#include "engine/agent_updates/codex_release.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/http/digesting_file.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/agent_updates/agent_command.hpp"
#include "engine/agent_updates/update_apply.hpp"
#include "engine/agent_updates/version_text.hpp"

namespace tessarin::engine::agent_updates {

namespace {

using api::HarnessUpdate;
using api::HarnessUpdatePhase;
using Failure = std::optional<std::string>;

constexpr std::string_view cancelled_text = "update cancelled";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A ".." or "." segment would leave the trusted prefix once the address is
// normalised on the way out.
bool stays_under(std::string_view url, std::string_view prefix) {
  // The prefix from codex_download_prefix ends in a slash, so a sibling folder whose name merely
  // begins alike does not match.
  if (!url.starts_with(prefix)) return false;
  auto rest = url.substr(prefix.size());
  // The query and fragment are not part of the path, so dots after a ? or # do not matter.
  rest = rest.substr(0, rest.find_first_of("?#"));
  for (;;) {
    const auto end = rest.find('/');
    const auto segment = rest.substr(0, end);
    // Whole segments are compared with the dot forms, but a backslash or an encoded dot is refused
    // anywhere in a segment. After the prefix, v1/a.tar.gz passes, v1/../x fails at its second
    // segment, and v1/a%2egz fails as well.
    if (segment == ".." || segment == "." || segment.find('\\') != std::string_view::npos ||
        segment.find("%2e") != std::string_view::npos || segment.find("%2E") != std::string_view::npos)
      return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

// A blocking step whose answer is an error text or none; a failure of the
// pool itself reads as one too.
Failure flattened(const Result<Failure>& ran) {
  if (!ran) return ran.error().message();
  return *ran;
}

// Removes the attempt's archive and staging folder; when an install is cut
// short before it did so itself, on the blocking pool without waiting.
struct Leftovers {
  rt::Executor executor;
  std::filesystem::path archive;
  std::filesystem::path staging;
  bool removed = false;

  Leftovers(rt::Executor ex, std::filesystem::path a, std::filesystem::path s)
      : executor(std::move(ex)), archive(std::move(a)), staging(std::move(s)) {}
  // A copy would remove the archive and staging folder when it went away, while the install may
  // still be using them.
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    // A destructor cannot wait for the pool, so the removal is posted. The paths are copied into
    // the lambda because this object is gone by the time it runs.
    if (!removed) rt::post_blocking(executor, [archive = archive, staging = staging] { remove(archive, staging); });
  }
  // Errors are dropped: either path may never have been created, or may have been moved or removed
  // already.
  static void remove(const std::filesystem::path& archive, const std::filesystem::path& staging) {
    std::error_code ec;
    std::filesystem::remove(archive, ec);
    std::filesystem::remove_all(staging, ec);
  }
};

std::string new_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// The download's count and the length the response announced; the sink
// runs on the client's strand, the install reads them after the transfer.
struct Downloaded {
  // Atomic because the sink and the install may run on different threads. The sink shares
  // ownership of this object, so it stays valid for as long as the request keeps its callbacks.
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> announced{false};
  std::atomic<std::uint64_t> announced_length{0};
};

struct Install {
  CodexReleaseInstall in;
  std::string version;
  std::filesystem::path root;
  std::string target;
  // The initialisers below use root, version, target and id, so these must stay declared before
  // them; members are initialised in declaration order.
  std::string id = new_id();
  std::filesystem::path archive = root / fmt::format(".tessarin-codex-{}.tar.gz", id);
  // Placed in releases, beside the final folder, so that the release can be put in place with a
  // rename instead of a copy.
  std::filesystem::path staging = root / "releases" / fmt::format(".{}-{}-{}.partial", version, target, id);
  std::filesystem::path release = root / "releases" / fmt::format("{}-{}", version, target);

  std::string downloading() const { return fmt::format("Downloading Codex {}", version); }

  void show(std::uint64_t completed, std::optional<std::uint64_t> total, std::string message) {
    in.updates->write_state(in.kind, [&](HarnessUpdate& s) {
      s.progress = api::HarnessUpdateProgress{.completed_bytes = completed, .total_bytes = total, .message = message};
    });
  }

  // Steps 7 to 15: from the download to the switch of `current`.
  rt::Awaitable<Failure> staged(const CodexReleaseAsset& asset) {
    // Phase and progress are set in one write, so a reader does not see the new phase with the
    // progress of an earlier step.
    in.updates->write_state(in.kind, [&](HarnessUpdate& s) {
      s.phase = HarnessUpdatePhase::Downloading;
      s.progress = api::HarnessUpdateProgress{.completed_bytes = 0, .total_bytes = asset.size, .message = downloading()};
    });

    auto path = archive;
    auto create = [path] { return http::DigestingFile::create(path); };
    auto file = co_await rt::run_blocking(std::move(create));
    if (!file) co_return "could not create Codex update archive: " + file.error().message();
    auto client = in.updates->config().http;
    if (!client) co_return std::string("Codex download failed: no HTTP client");

    auto seen = std::make_shared<Downloaded>();
    http::Request request;
    request.url = asset.url;
    request.headers.push_back(fmt::format("User-Agent: {}", probe_user_agent));
    request.fail_on_error_status = true;
    request.timeout = install_limit;
    request.on_head = [seen](const http::ResponseHead& head) -> Result<void> {
      if (head.content_length) {
        // The length is stored before the flag, so that whoever sees announced as true also reads
        // the right length.
        seen->announced_length = *head.content_length;
        seen->announced = true;
      }
      return {};
    };
    // Every chunk is written, hashed, counted and shown as it arrives.
    request.sink = [seen, write = (*file)->sink(), updates = in.updates, kind = in.kind, size = asset.size,
                    message = downloading(), cancel = in.cancel](std::string_view piece) -> Result<void> {
      // A cancelled download writes and shows nothing more.
      if (cancel.is_cancelled()) return fail("update cancelled");
      if (auto wrote = write(piece); !wrote) return wrote;
      // A separate load and store is enough because the sink is the one writer; the atomic is
      // there for the reader in staged.
      const auto before = seen->count.load();
      const auto add = static_cast<std::uint64_t>(piece.size());
      // Adds without wrapping: if 3 bytes are left below the maximum and a piece has 5, the count
      // stops at the maximum instead of starting again near 0.
      const auto count = before > std::numeric_limits<std::uint64_t>::max() - add
                             ? std::numeric_limits<std::uint64_t>::max()
                             : before + add;
      seen->count = count;
      // The length announced by the response goes before the size listed in the release. With
      // neither, the total stays empty.
      const auto total = seen->announced ? std::optional<std::uint64_t>(seen->announced_length.load()) : size;
      updates->write_state(kind, [&](HarnessUpdate& s) {
        s.progress = api::HarnessUpdateProgress{.completed_bytes = count, .total_bytes = total, .message = message};
      });
      return {};
    };
    auto fetching = client->request(std::move(request));
    auto fetched = co_await rt::with_cancel(in.cancel, std::move(fetching));
    // Tested before the transfer's result, because a cancelled sink makes the request fail and
    // that would be reported as a download error.
    if (in.cancel.is_cancelled()) co_return std::string(cancelled_text);
    if (!fetched) {
      // A failed write also ends the request with an error. Asking the file first tells a local
      // disk problem from a network one.
      if (const auto& failed = (*file)->write_failure())
        co_return "could not write Codex update archive: " + failed->message();
      co_return "Codex download failed: " + fetched.error().message();
    }
    auto finish = [file = *file] { return file->finish(); };
    auto digest = co_await rt::run_blocking(std::move(finish));
    if (!digest) co_return "could not finish Codex update archive: " + digest.error().message();
    const auto count = seen->count.load();
    // Compared with the size the release lists, not the announced length. It comes before the
    // digest test so that a short download is reported with its numbers, such as 900 of 1000
    // bytes, rather than as a bad digest.
    if (asset.size && count != *asset.size)
      co_return fmt::format("Codex update download was incomplete ({} of {} bytes)", count, *asset.size);
    // Nothing unpacks or runs an archive that is not the release's.
    if (*digest != asset.sha256) co_return std::string("Codex update archive failed SHA-256 verification");

    // The last look at the cancel token in this function. Later on, begin_install is the step that
    // can still turn the install down.
    if (in.cancel.is_cancelled()) co_return std::string(cancelled_text);
    const auto total = seen->announced ? std::optional<std::uint64_t>(seen->announced_length.load()) : asset.size;
    show(count, total, "Unpacking verified update");

    auto find_tar = []() -> std::optional<std::filesystem::path> {
      std::error_code ec;
      // Fixed places are tried in order, with no search of PATH. The error code overload turns a
      // missing candidate into a plain false.
      for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
        if (std::filesystem::is_regular_file(candidate, ec)) return std::filesystem::path(candidate);
      return std::nullopt;
    };
    auto tar = co_await rt::run_blocking(std::move(find_tar));
    if (!tar || !*tar) co_return std::string("system tar is unavailable");
    // tar does not create the folder given with -C; run has made it before calling staged.
    std::vector<std::string> args{"-xzf", archive.string(), "-C", staging.string()};
    AgentCommand untar{.timeout = install_limit, .program = **tar, .args = std::move(args), .env = {}};
    auto untarred = co_await run_agent_command(std::move(untar), in.updates->config().env, in.updates->config().clock);
    if (!untarred) co_return untarred.error();

    // Checked while still in staging, so a package that fails never gets a release name.
    auto check_staged = [staging = staging, version = version, target = target] {
      return verify_codex_package(staging, version, target);
    };
    auto staged_ok = co_await rt::run_blocking(std::move(check_staged));
    if (auto failed = flattened(staged_ok)) co_return failed;

    // Asked once the package is known to be good and before the installation changes. A refusal
    // here leaves just the staged files, which run removes.
    auto begun = in.begin_install();
    if (auto refused = co_await std::move(begun)) co_return refused;

    auto place = [staging = staging, release = release, version = version, target = target]() -> Failure {
      std::error_code ec;
      // An earlier install stopped after this rename: the folder stands, checked.
      if (std::filesystem::exists(release, ec)) return verify_codex_package(release, version, target);
      // After the rename the staging path no longer exists, so the later cleanup leaves the
      // release alone. If the release folder stood already, staging keeps its files and is
      // removed.
      std::filesystem::rename(staging, release, ec);
      if (ec) return "could not install Codex release: " + ec.message();
      return std::nullopt;
    };
    auto placed = co_await rt::run_blocking(std::move(place));
    if (auto failed = flattened(placed)) co_return failed;

    // Comes last because it is what makes the release active: a failure in an earlier step leaves
    // current as it was. If this step fails, the release folder stays, and the next attempt takes
    // the branch for an existing folder.
    auto activate = [root = root, release = release, id = id] { return activate_codex_release(root, release, id); };
    auto activated = co_await rt::run_blocking(std::move(activate));
    co_return flattened(activated);
  }

  rt::Awaitable<Failure> run() {
    auto read_current = [root = root] { return read_codex_package_manifest(root / "current"); };
    auto current = co_await rt::run_blocking(std::move(read_current));
    // Stops a request that is not newer than the active version. If the manifest of current cannot
    // be read there is nothing to compare, and the install goes on.
    if (current && *current && !version_is_newer(version, (*current)->version))
      co_return fmt::format("Codex {} is already installed; not switching back to {}", (*current)->version, version);

    auto context = in.updates->probe_context();
    auto url = fmt::format("{}/repos/{}/releases/tags/{}{}", without_trailing_slash(context.hosts.github_api),
                           codex_repository, codex_tag_prefix, version);
    auto lookup = probe_get(context, std::move(url), "release lookup failed");
    auto looked = co_await rt::with_cancel(in.cancel, std::move(lookup));
    // No result means that the wait was cancelled; a lookup that finished with an error is handled
    // on the next line.
    if (!looked) co_return std::string(cancelled_text);
    if (!*looked) co_return looked->error();
    const auto asset_name = fmt::format("codex-package-{}.tar.gz", target);
    auto asset = pick_codex_asset(**looked, asset_name, codex_download_prefix(context.hosts));
    if (!asset) co_return asset.error();

    auto take_lock = [root = root] { return lock_codex_install(root); };
    auto locked = co_await rt::run_blocking(std::move(take_lock));
    // The outer result is the pool's and the inner one the lock's, for instance when another
    // installation holds it.
    if (!locked) co_return "could not lock the Codex installation: " + locked.error().message();
    if (!*locked) co_return locked->error();
    // Lives in this coroutine's frame, so the lock covers the download, the switch and the awaited
    // cleanup, and goes when run ends.
    auto lock = std::move(**locked);

    auto make_staging = [staging = staging]() -> Failure {
      // mkdir fails if the folder exists, so the staging folder is new and empty. It does not
      // create parents: releases must be there already.
      if (::mkdir(staging.c_str(), 0777) != 0)
        return "could not stage Codex update: " + std::system_category().message(errno);
      return std::nullopt;
    };
    auto made = co_await rt::run_blocking(std::move(make_staging));
    if (auto failed = flattened(made)) co_return failed;

    // Whatever the outcome, nothing of the attempt stays but the release.
    auto ex = co_await boost::asio::this_coro::executor;
    // Covers the case where this coroutine is destroyed or an exception leaves it during staged,
    // when the awaited removal below is not reached.
    Leftovers leftovers(ex, archive, staging);
    auto outcome = co_await staged(*asset);
    auto remove = [archive = archive, staging = staging] { Leftovers::remove(archive, staging); };
    (void)co_await rt::run_blocking(std::move(remove));
    // Set after the removal has been awaited. If the coroutine ends during that wait, the
    // destructor removes once more, which does no harm to paths that are gone.
    leftovers.removed = true;
    co_return outcome;
  }
};

}  // namespace

std::string codex_download_prefix(const ProbeHosts& hosts) {
  return fmt::format("{}/{}/releases/download/", without_trailing_slash(hosts.github_web), codex_repository);
}

std::expected<CodexReleaseAsset, std::string> pick_codex_asset(std::string_view release_json,
                                                               std::string_view asset_name,
                                                               std::string_view trusted_prefix) {
  auto parsed = json::parse(release_json);
  if (!parsed) return std::unexpected("release response was invalid: " + parsed.error().message());
  const auto* assets = parsed->find("assets");
  const json::Value* asset = nullptr;
  if (assets && assets->is_array())
    for (const auto& candidate : assets->as_array()) {
      const auto* name = candidate.find("name");
      // The first asset with this exact name is taken; entries whose name is missing or not a
      // string are passed over.
      if (name && name->is_string() && name->as_string() == asset_name) {
        asset = &candidate;
        break;
      }
    }
  if (!asset) return std::unexpected(fmt::format("release does not contain {}", asset_name));
  const auto* url = asset->find("browser_download_url");
  if (!url || !url->is_string() || !stays_under(url->as_string(), trusted_prefix))
    return std::unexpected(std::string("release asset URL was missing or untrusted"));
  const auto* digest = asset->find("digest");
  constexpr std::string_view scheme = "sha256:";
  // The length test comes first because the digits are reached by skipping the scheme: 7
  // characters of sha256: and 64 hex digits make 71.
  if (!digest || !digest->is_string() || digest->as_string().size() != scheme.size() + 64 ||
      !digest->as_string().starts_with(scheme) ||
      !std::all_of(digest->as_string().begin() + scheme.size(), digest->as_string().end(), is_hex))
    return std::unexpected(std::string("release asset has no SHA-256 digest"));
  // Lower-cased because staged compares digests as text, and upper-case digits are accepted above.
  CodexReleaseAsset out{.url = url->as_string(), .sha256 = text::ascii_lower(std::string_view(digest->as_string()).substr(scheme.size())), .size = {}};
  // A size that is missing or not an unsigned integer is no error. It stays empty, and staged then
  // skips its byte count check.
  if (const auto* size = asset->find("size"); size && size->kind() == json::Kind::UInt) out.size = size->as_uint();
  return out;
}

rt::Awaitable<std::optional<std::string>> install_codex_release(CodexReleaseInstall in) {
  // Both names are checked before Install is built, since its initialisers put them into paths at
  // once and run puts the version into the lookup address.
  if (!in.version || !is_safe_release_component(*in.version))
    co_return std::string("Codex release version is unavailable");
  if (!is_safe_release_component(in.installation.target)) co_return std::string("Codex standalone target is invalid");
  Install install{.in = in, .version = *in.version, .root = in.installation.root, .target = in.installation.target};
  co_return co_await install.run();
}

}  // namespace tessarin::engine::agent_updates
