// Codex standalone releases for tests: a release folder laid out as the
// installation keeps it (manifest, `bin/codex`, the resource and path
// folders), a package archive of one made with the real `tar`, and the
// GitHub release answer that offers it.
//
// Header-only and free of any test framework: a failed `tar` throws.
// Blocking; call from the test's thread.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"

namespace tessarin::test {

inline constexpr std::string_view codex_target = "x86_64-unknown-linux-musl";

inline std::string codex_manifest(std::string_view version, std::string_view target = codex_target) {
  return fmt::format(R"({{"layoutVersion":1,"version":"{}","target":"{}","variant":"codex",)"
                     R"("entrypoint":"bin/codex","resourcesDir":"codex-resources","pathDir":"codex-path"}})",
                     version, target);
}

// A `bin/codex` that answers every call with "codex-cli {version}".
inline std::string codex_script(std::string_view version) {
  return fmt::format("#!/bin/sh\necho 'codex-cli {}'\n", version);
}

// `folder` as a release: the manifest text, `bin/codex` copied from
// `program` when given, else the script above.
inline void lay_codex_release(const std::filesystem::path& folder, std::string_view version,
                              const std::string& manifest,
                              const std::optional<std::filesystem::path>& program = std::nullopt) {
  std::filesystem::create_directories(folder / "bin");
  std::filesystem::create_directories(folder / "codex-resources");
  std::filesystem::create_directories(folder / "codex-path");
  std::ofstream(folder / "codex-package.json", std::ios::trunc) << manifest;
  const auto entry = folder / "bin" / "codex";
  if (program) std::filesystem::copy_file(*program, entry, std::filesystem::copy_options::overwrite_existing);
  else std::ofstream(entry, std::ios::trunc) << codex_script(version);
  ::chmod(entry.c_str(), 0755);
}

struct CodexPackageArchive {
  std::filesystem::path path;
  std::string bytes;
  std::string sha256;  // lower-case hexadecimal
};

// The package of `tree`'s contents (no top folder, as the release ships it).
inline CodexPackageArchive pack_codex_release(const std::filesystem::path& tree, const std::filesystem::path& out) {
  const auto command = fmt::format("tar -czf '{}' -C '{}' .", out.string(), tree.string());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  CodexPackageArchive a{.path = out, .bytes = {}, .sha256 = {}};
  std::ifstream in(out, std::ios::binary);
  a.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  a.sha256 = bytes::sha256_hex(a.bytes);
  return a;
}

// What GitHub's "release by tag" answers with one asset.
inline std::string codex_release_json(std::string_view asset_name, std::string_view url, std::string_view digest,
                                      std::optional<std::uint64_t> size) {
  const auto sized = size ? fmt::format(R"(,"size":{})", *size) : std::string();
  return fmt::format(R"({{"tag_name":"rust-v","assets":[{{"name":"other.zip","browser_download_url":"{}.zip"}},)"
                     R"({{"name":"{}","browser_download_url":"{}","digest":"{}"{}}}]}})",
                     url, asset_name, url, digest, sized);
}

}  // namespace tessarin::test
