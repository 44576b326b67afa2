/*
 * Turns a release description into a folder named by its version, under the install root.
 * stage_release first looks for a folder staged earlier and accepts it only if its seal still
 * matches. Otherwise stage_into works in a private staging folder: download and checksum, unpack,
 * hash the program, run its version check, write the seal, rename into place. Each step relies on
 * the one before, so the order must hold. File work goes through run_blocking, and the staging
 * folder is removed on success and failure alike.
 */
#include "engine/updater/staging.hpp"

#include <sys/wait.h>

#include <memory>

#include <fmt/format.h>

#include "base/http/digesting_file.hpp"
#include "base/json/text.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/text/unicode.hpp"
#include "engine/updater/commands.hpp"
#include "engine/updater/release_seal.hpp"

namespace tessarin::engine::updater {

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// A dangling link counts: whatever stands at the name is judged, not what
// it points at.
bool present_on_disk(const std::filesystem::path& p) {
  // The error code overload does not throw; when the lookup itself fails the status is unknown,
  // and exists() then gives false.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

rt::Awaitable<Result<void>> download(const StageConfig& config, const std::string& url, const std::filesystem::path& partial,
                                     const std::string& archive, const std::string& expected) {
  auto open = [&] { return http::DigestingFile::create(partial); };
  auto file = co_await rt::run_blocking(open);
  if (!file) co_return fail(std::move(file.error()));
  auto client = update_http_client(config.feed);
  // Named: GCC 12 destroys an awaited call's temporary arguments twice.
  UpdateGet get{.url = url, .headers = {}, .on_head = {}, .sink = (*file)->sink(), .timeout = std::nullopt};
  auto got = co_await update_get(*client, config.feed, std::move(get));
  client->shutdown();
  if (!got) {
    // A failed write to disk is reported ahead of the transfer error, since it can be what ended
    // the transfer; the disk error then names the real cause.
    if (auto& failed = (*file)->write_failure()) co_return fail(*failed);
    co_return fail(std::move(got.error()).context(fmt::format("downloading {}", url)));
  }
  // A completed transfer may still carry an error page, so any status outside 200 to 299 stops
  // here, before the digest is compared.
  if (got->status < 200 || got->status > 299)
    co_return fail(Error(fmt::format("HTTP {}", status_text(got->status))).context(fmt::format("downloading {}", url)));
  // finish() yields the digest computed while the body streamed through the sink, so the file is
  // not read a second time.
  auto finish = [&] { return (*file)->finish(); };
  auto computed = co_await rt::run_blocking(finish);
  if (!computed) co_return fail(std::move(computed.error()));
  // Checked before anything reads the archive.
  if (!text::equals_ignoring_ascii_case(*computed, text::trim(expected)))
    co_return fail(fmt::format("checksum mismatch for {}: expected {}, got {}", archive, expected, *computed));
  co_return Result<void>{};
}

rt::Awaitable<Result<void>> check_version(const StageConfig& config, const std::filesystem::path& program,
                                          std::string_view version) {
  // Named: GCC 12 cannot keep a braced list alive across the await.
  std::vector<std::string> args;
  args.emplace_back("--version");
  auto ran = co_await run_captured(program.string(), std::move(args), config.feed.env, config.feed.clock.get(),
                                   config.version_check_limit);
  if (!ran) {
    if (rt::is_timeout(ran.error())) co_return fail("staged binary version check timed out");
    co_return fail(std::move(ran.error()).context(fmt::format("running {} --version", program.string())));
  }
  const auto expected = fmt::format("{} {}", program_name, version);
  auto out = text::trim(ran->out);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a program
  // killed by a signal fails the check even if it printed the right line.
  const bool exited_ok = WIFEXITED(ran->raw_status) && WEXITSTATUS(ran->raw_status) == 0;
  if (exited_ok && out == expected) co_return Result<void>{};
  co_return fail(fmt::format("staged binary reported {} (exit {}), expected \"{}\"", quoted(out),
                             exit_text(ran->raw_status), expected));
}

// Steps after the staging folder stands; the caller removes it afterwards
// whatever happened.
rt::Awaitable<Result<std::filesystem::path>> stage_into(const StageConfig& config, const ReleaseInfo& release,
                                            const std::filesystem::path& stage, const std::filesystem::path& dest) {
  const auto archive = archive_name(release.version);
  auto feed = feed_url(config.feed.env, config.feed.default_base);
  if (!feed) co_return fail(std::move(feed.error()));
  const auto url = *feed + "/" + archive;
  // Nothing unverified is downloaded, unpacked or run.
  auto entry = release.files.find(archive);
  // A missing entry, an entry without a digest and a blank digest are all refused here, before the
  // first byte is fetched.
  if (entry == release.files.end() || !entry->second.sha256 || text::trim(*entry->second.sha256).empty())
    co_return fail(fmt::format("release {} has no sha256 for {} in manifest.json; refusing an unverified release",
                               release.version, archive));

  const auto partial = stage / partial_name(archive);
  if (auto got = co_await download(config, url, partial, archive, *entry->second.sha256); !got)
    co_return fail(std::move(got.error()));

  // The archive gets its final name only after download() has matched the checksum, so a file
  // under that name is complete.
  const auto archive_path = stage / archive;
  const auto unpacked = stage / "unpacked";
  auto placed = co_await rt::run_blocking([&]() -> Result<void> {
    std::error_code ec;
    std::filesystem::rename(partial, archive_path, ec);
    if (ec) return fail(Error::os(ec.value()).context(fmt::format("moving {} into place", archive_path.string())));
    // tar's -C needs an existing directory, so it is made before the command runs.
    std::filesystem::create_directories(unpacked, ec);
    if (ec) return fail(Error::os(ec.value()).context(fmt::format("creating {}", unpacked.string())));
    return {};
  });
  if (!placed) co_return fail(std::move(placed.error()));

  // Stripping one component drops the archive's top folder: a member "top/tessarin" lands as
  // unpacked/tessarin, where the next steps look for it.
  std::vector<std::string> tar_args{"-xzf", archive_path.string(), "-C", unpacked.string(), "--strip-components=1"};
  auto untarred = co_await run_command("tar", std::move(tar_args), config.feed.env, config.feed.clock.get(), config.unpack_limit);
  if (!untarred) co_return fail(std::move(untarred.error()));
  // Only a regular file of the unpacked folder runs: a link could lead the
  // version check and the activation anywhere.
  const auto program = unpacked / program_name;
  // Hashed before the program is run, so the seal records the bytes as they were unpacked, not as
  // they might be after its own --version run.
  auto digest = co_await rt::run_blocking([&] { return staged_program_digest(program, archive); });
  if (!digest) co_return fail(std::move(digest.error()));
  if (auto checked = co_await check_version(config, program, release.version); !checked)
    co_return fail(std::move(checked.error()));

  co_return co_await rt::run_blocking([&]() -> Result<std::filesystem::path> {
    // The seal is written while the folder still has its staging name. Moving first would leave a
    // moment, or after a crash a lasting state, in which dest holds a program without a seal, and
    // later runs would refuse it.
    if (auto sealed = write_release_seal(unpacked, *digest); !sealed)
      return fail(std::move(sealed.error()).context(fmt::format("recording {} as verified", unpacked.string())));
    std::error_code ec;
    // Renaming a directory onto one that has content fails, so an existing release is not
    // overwritten; the lines below decide whether that folder can serve instead.
    std::filesystem::rename(unpacked, dest, ec);
    if (!ec) return dest;
    // Another engine may have staged the same release meanwhile; its folder
    // is taken only as verified as this one.
    if (!present_on_disk(dest / program_name))
      return fail(Error::os(ec.value()).context(fmt::format("moving {} into place", dest.string())));
    if (auto sealed = check_release_seal(dest); !sealed) return fail(std::move(sealed.error()));
    return dest;
  });
}

}  // namespace

std::string archive_name(std::string_view version) { return fmt::format("tessarin-{}-linux-x86_64.tar.gz", version); }

std::string partial_name(std::string_view archive) {
  // Only the last extension goes: "tessarin-1.2.3-linux-x86_64.tar.gz" becomes
  // "tessarin-1.2.3-linux-x86_64.tar.partial". A name without a dot just gains the suffix.
  auto dot = archive.rfind('.');
  return std::string(dot == std::string_view::npos ? archive : archive.substr(0, dot)) + ".partial";
}

rt::Awaitable<Result<std::filesystem::path>> stage_release(const StageConfig& config, const ReleaseInfo& release) {
  // The version becomes part of two paths below, so it must parse before either is built.
  if (!parse_version(release.version)) co_return fail(fmt::format("invalid release version {}", release.version));
  const auto dest = config.root / release.version;
  // A sibling of dest under the same root, so the final step can be a plain rename. The pid keeps
  // engines apart: version 1.2.3 with pid 42 stages in ".stage-1.2.3-42".
  const auto stage = config.root / fmt::format(".stage-{}-{}", release.version, config.pid);
  // True means dest is ready to use, false that an empty staging folder stands; an error ends the
  // run with dest untouched.
  auto prepared = co_await rt::run_blocking([&]() -> Result<bool> {
    // Staged before: reused only as it was verified, else left as it is.
    if (present_on_disk(dest / program_name)) {
      if (auto sealed = check_release_seal(dest); !sealed) return fail(std::move(sealed.error()));
      return true;
    }
    std::error_code ec;
    // Leftovers under the same name are cleared first, so old unpacked files do not mix with the
    // new ones.
    std::filesystem::remove_all(stage, ec);
    std::filesystem::create_directories(stage, ec);
    if (ec) return fail(Error::os(ec.value()).context(fmt::format("creating {}", stage.string())));
    return false;
  });
  if (!prepared) co_return fail(std::move(prepared.error()));
  if (*prepared) co_return dest;
  auto staged = co_await stage_into(config, release, stage, dest);
  (void)co_await rt::run_blocking([&] {
    std::error_code ec;
    // Cleanup does not change the outcome: its error is dropped and the staging result returned.
    // After a success the unpacked folder has already moved away, so mainly the archive is left to
    // delete.
    std::filesystem::remove_all(stage, ec);
  });
  co_return staged;
}

}  // namespace tessarin::engine::updater
