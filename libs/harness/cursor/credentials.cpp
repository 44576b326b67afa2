/*
 * Condenses the sign-in state and the shim's identity into one SHA-256 hex string, which callers
 * compare to learn that something changed. An inner digest covers the saved login file, an expiry
 * flag and the sorted CURSOR_ variables; an outer one adds the binary's path, the shim label and
 * the binary's modification time and size. A login file that fails to read ends the computation
 * with an io error, while a missing one counts as empty text.
 */
#include "harness/cursor/credentials.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/cursor/shim_install.hpp"

namespace tessarin::harness::cursor {

std::filesystem::path sdk_auth_path(const env::Environment& env) { return home_dir_or_dot(env) / ".cursor/sdk/auth.json"; }

namespace {

// Whether the saved key's "apiKeyExpiresAtMs" has passed.
bool key_expired(const std::string& content, const rt::Clock& clock) {
  auto parsed = json::parse(content);
  // Content that is not a JSON object, or has no usable expiry, counts as not expired.
  if (!parsed || !parsed->is_object()) return false;
  const auto* at = parsed->find("apiKeyExpiresAtMs");
  if (!at) return false;
  std::int64_t expires = 0;
  if (at->kind() == json::Kind::UInt) {
    if (at->as_uint() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    expires = static_cast<std::int64_t>(at->as_uint());
  } else if (at->kind() == json::Kind::Int && at->as_int() >= 0) {
    expires = at->as_int();
  } else {
    return false;
  }
  return clock.wall_ms() >= expires;
}

}  // namespace

HarnessResult<ModelContext> credential_fingerprint(const std::optional<std::filesystem::path>& executable_override,
                                                   const env::Environment& env, const rt::Clock& clock) {
  std::string identity;
  if (executable_override) identity = executable_override->string();
  else if (auto named = env.raw(shim_override_env)) identity = *named;
  else identity = std::string(sdk_pin);
  std::error_code ec;
  // Resolving symlinks makes a retargeted link change the fingerprint; a path that cannot be
  // resolved is used as given.
  std::filesystem::path binary = std::filesystem::canonical(identity, ec);
  if (ec) binary = identity;

  auto content = tessarin::fs::read_file_if_exists(sdk_auth_path(env));
  if (!content) return harness_fail(HarnessError::io(std::move(content.error())));
  const std::string saved = content->value_or("");

  bytes::Sha256 inner;
  inner.update(saved);
  // The file's bytes stay the same when the key runs out, so this flag is what moves the
  // fingerprint at that moment.
  inner.update_byte(key_expired(saved, clock) ? 1 : 0);
  std::vector<std::pair<std::string, std::string>> vars;
  for (auto& [name, value] : env.entries())
    if (text::decode_lossy(name).starts_with("CURSOR_")) vars.emplace_back(name, value);
  std::sort(vars.begin(), vars.end());
  for (const auto& [name, value] : vars) {
    inner.update(name);
    // The zero bytes keep pairs apart: CURSOR_A with value "B" and CURSOR_AB with an empty value
    // would otherwise hash the same bytes.
    inner.update_byte(0);
    inner.update(value);
    inner.update_byte(0);
  }
  const auto inner_digest = inner.digest();

  const std::string label = shim_version_label(env);
  bytes::Sha256 outer;
  outer.update(inner_digest.data(), inner_digest.size());
  outer.update(binary.native());
  outer.update(label);
  struct stat st {};
  if (::stat(binary.c_str(), &st) == 0)
    outer.update(fmt::format("{}.{}:{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size));
  return ModelContext{outer.hex(), binary, label};
}

}  // namespace tessarin::harness::cursor
