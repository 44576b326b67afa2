/*
 * Hashes what identifies an agent's program and sign-in state into one hex digest, returned with
 * the resolved program path and its version. The agent kind selects a list of files and a list of
 * environment name prefixes; the fingerprint feeds the program's details, then the files, then the
 * matching variables into the digest. That order is part of the result, so reordering the steps or
 * the file lists changes the fingerprint for unchanged input. Missing files are recorded as
 * missing, while a file that cannot be read ends the whole computation with an error.
 */
#include "harness/credentials/credential_fingerprint.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "base/env/data_home.hpp"
#include "base/env/environment.hpp"
#include "base/fs/read_file.hpp"
#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness {

using doc::HarnessKind;

namespace {

// An empty value counts as unset.
std::filesystem::path env_or(const env::Environment& env, const char* name, const std::filesystem::path& fallback) {
  if (auto v = env.non_empty(name)) return std::filesystem::path(*v);
  return fallback;
}

// Collects the hash input piece by piece; the pieces must be added in the same order each time for
// two digests to be comparable.
class Digest {
public:
  // Length-prefixed, so that item boundaries count.
  void item(std::string_view bytes) {
    // Without the length, the items "ab" and "c" would hash the same bytes as "a" and "bc".
    std::uint64_t n = bytes.size();
    std::array<unsigned char, 8> le{};
    // Writes the length lowest byte first whatever the machine's byte order: 300 becomes 44, 1,
    // then six zero bytes.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(n >> (8 * i));
    sha_.update(le.data(), le.size());
    sha_.update(bytes);
  }
  void byte(unsigned char b) { sha_.update(&b, 1); }
  std::string hex() { return sha_.hex(); }

private:
  bytes::Sha256 sha_;
};

}  // namespace

Result<std::vector<std::filesystem::path>> credential_files(HarnessKind kind, const std::filesystem::path& home, const env::Environment& env) {
  switch (kind) {
    case HarnessKind::ClaudeCode: {
      auto c = env_or(env, "CLAUDE_CONFIG_DIR", home / ".claude");
      return std::vector<std::filesystem::path>{c / "settings.json", c / ".credentials.json"};
    }
    case HarnessKind::Codex: return std::vector<std::filesystem::path>{env_or(env, "CODEX_HOME", home / ".codex") / "auth.json"};
    case HarnessKind::Cursor: return std::vector<std::filesystem::path>{home / ".cursor/sdk/auth.json"};
    case HarnessKind::Devin:
      return std::vector<std::filesystem::path>{env::data_home_dir(env, home) / "devin/credentials.toml"};
    case HarnessKind::Grok: {
      auto g = env_or(env, "GROK_HOME", home / ".grok");
      return std::vector<std::filesystem::path>{g / "auth.json", g / "config.toml"};
    }
    case HarnessKind::Hermes: {
      auto h = env_or(env, "HERMES_HOME", home / ".hermes");
      return std::vector<std::filesystem::path>{h / "auth.json", h / ".env", h / "config.yaml"};
    }
    case HarnessKind::Pi:
      return std::vector<std::filesystem::path>{env_or(env, "PI_CODING_AGENT_DIR", home / ".pi/agent") / "auth.json"};
    case HarnessKind::Opencode: {
      auto config = env_or(env, "XDG_CONFIG_HOME", home / ".config") / "opencode";
      std::vector<std::filesystem::path> files{env::data_home_dir(env, home) / "opencode/auth.json",
                                  config / "opencode.json", config / "opencode.jsonc"};
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      // Opencode is the one kind here that depends on the current folder, so an unreadable current
      // folder fails its list rather than shortening it.
      if (ec) return fail(Error::os(ec.value()));
      // Project settings may lie in any folder above the current one. From /a/b the candidates are
      // listed for /a/b, then /a, then /; files need not exist to be listed.
      for (std::filesystem::path dir = cwd;; dir = dir.parent_path()) {
        for (const char* name : {"opencode.json", "opencode.jsonc", ".opencode/opencode.json", ".opencode/opencode.jsonc"})
          files.push_back(dir / name);
        // The root is its own parent, so this test ends the walk, and it comes after the push so
        // that the root's own files are included.
        if (dir == dir.parent_path() || dir.empty()) break;
      }
      if (auto extra = env.raw("OPENCODE_CONFIG")) files.emplace_back(*extra);
      return files;
    }
    case HarnessKind::Antigravity:
    case HarnessKind::Mock: return std::vector<std::filesystem::path>{};
  }
  return std::vector<std::filesystem::path>{};
}

// The views point at string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> credential_env_prefixes(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::ClaudeCode: return {"CLAUDE_", "ANTHROPIC_", "AWS_"};
    case HarnessKind::Codex: return {"CODEX_", "OPENAI_"};
    case HarnessKind::Cursor: return {"CURSOR_"};
    case HarnessKind::Devin: return {"DEVIN_"};
    case HarnessKind::Grok: return {"GROK_", "XAI_"};
    case HarnessKind::Hermes: return {"HERMES_", "OPENAI_", "ANTHROPIC_"};
    case HarnessKind::Pi: return {"PI_", "OPENAI_", "ANTHROPIC_"};
    case HarnessKind::Opencode: return {"OPENCODE_", "OPENAI_", "ANTHROPIC_", "GOOGLE_"};
    case HarnessKind::Antigravity: return {"GEMINI_", "GOOGLE_"};
    case HarnessKind::Mock: return {};
  }
  return {};
}

bool env_name_has_prefix(const std::vector<std::string_view>& prefixes, std::string_view name) {
  auto text_name = text::decode_lossy(name);
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return std::string_view(text_name).starts_with(p); });
}

HarnessResult<ModelContext> credential_fingerprint(HarnessKind kind, const std::filesystem::path& program,
                                                   const std::vector<std::filesystem::path>& extra_files, const env::Environment& env,
                                                   executable::ExecutableCache& cache) {
  std::error_code ec;
  // Links are resolved first, so pointing a link at another program changes the fingerprint. If
  // that fails, the path is used as given.
  auto binary = std::filesystem::canonical(program, ec);
  if (ec) binary = program;
  std::optional<std::string> version;
  // A failed probe is not an error: the version stays empty in the result and is hashed as
  // "unknown".
  if (auto probed = cache.probe_version(binary)) version = probed->to_string();

  auto files = credential_files(kind, home_dir_or_dot(env), env);
  if (!files) return harness_fail(HarnessError::io(std::move(files.error())));
  files->insert(files->end(), extra_files.begin(), extra_files.end());

  Digest digest;
  digest.item(binary.native());
  digest.item(version.value_or("unknown"));
  struct stat st {};
  // Size and modification time catch a program replaced in place under the same path and version.
  // When the file cannot be examined, this item is left out.
  if (::stat(binary.c_str(), &st) == 0)
    digest.item(fmt::format("{}.{}:{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size));
  for (const auto& file : *files) {
    digest.item(file.native());
    auto content = tessarin::fs::read_file_if_exists(file);
    if (!content) return harness_fail(HarnessError::io(std::move(content.error())));
    // The marker separates a missing file from an empty one: missing adds a single 0, empty adds 1
    // and then a zero length.
    if (!*content) {
      digest.byte(0);
    } else {
      digest.byte(1);
      digest.item(**content);
    }
  }
  auto prefixes = credential_env_prefixes(kind);
  std::vector<std::pair<std::string, std::string>> vars;
  for (auto& [name, value] : env.entries())
    if (!prefixes.empty() && env_name_has_prefix(prefixes, name)) vars.emplace_back(std::move(name), std::move(value));
  // Sorting makes the digest independent of the order in which the environment lists its
  // variables.
  std::sort(vars.begin(), vars.end());
  for (const auto& [name, value] : vars) {
    digest.item(name);
    digest.item(value);
  }
  return ModelContext{digest.hex(), binary, version};
}

namespace codex {
// The match is exact and case-sensitive, and two ids share the label "Fast", so a label cannot be
// turned back into its id.
std::string service_tier_label(std::string_view tier) {
  if (tier == "fast" || tier == "priority") return "Fast";
  if (tier == "flex") return "Flex";
  if (tier == "ultrafast") return "Ultra Fast";
  return std::string(tier);
}
}  // namespace codex

}  // namespace tessarin::harness
