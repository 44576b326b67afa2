// Release archives of the engine for self-update tests and benchmarks: a
// gzip-compressed tar made with the real `tar`, holding one top-level folder
// with a `tessarin` program (a shell script unless told otherwise),
// and its SHA-256.
//
// Header-only and free of any test framework (the benchmark uses it too): a
// failed `tar` throws. Blocking; one call per archive on the caller's thread.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <stdexcept>

#include "base/bytes/sha256.hpp"

namespace tessarin::test {

// A program that answers --version with `version_line` (and exit status
// `version_status`), and records every start in `marker`: "version" for a
// version query, "start" otherwise.
inline std::string release_program(std::string_view version_line, const std::filesystem::path& marker,
                                   int version_status = 0) {
  std::ostringstream s;
  s << "#!/bin/sh\n"
    << "if [ \"$1\" = --version ]; then echo version >> '" << marker.string() << "'; echo '" << version_line
    << "'; exit " << version_status << "; fi\n"
    << "echo start >> '" << marker.string() << "'\n";
  return s.str();
}

// Rewrites every occurrence of the version text `from` in a program's bytes
// (one not run into other digits or dots) to `to`, of the same length: the
// built engine made into another release of itself. The count of
// occurrences rewritten.
inline std::size_t rewrite_version_text(std::string& bytes, std::string_view from, std::string_view to) {
  if (from.size() != to.size() || from.empty()) throw std::invalid_argument("versions of different lengths");
  auto part_of_version = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  std::size_t count = 0;
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    const bool before = at > 0 && part_of_version(bytes[at - 1]);
    const bool after = at + from.size() < bytes.size() && part_of_version(bytes[at + from.size()]);
    if (before || after) continue;
    bytes.replace(at, to.size(), to);
    ++count;
  }
  return count;
}

struct ReleaseArchive {
  std::filesystem::path path;
  std::string bytes;
  std::string sha256;
};

// Builds `work`/`name` from `program` placed at tessarin-{version}/tessarin
// (or at the top when `top_folder` is false; under `program_file` when
// given), plus `padding` bytes of incompressible filler beside it.
inline ReleaseArchive make_release_archive(const std::filesystem::path& work, std::string_view version,
                                           const std::string& program, bool top_folder = true,
                                           std::size_t padding = 0, std::string_view program_file = "tessarin") {
  const auto tree = work / ("tree-" + std::string(version) + (top_folder ? "" : "-flat"));
  std::filesystem::remove_all(tree);
  const auto folder = top_folder ? tree / ("tessarin-" + std::string(version)) : tree;
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / program_file, std::ios::binary);
    out << program;
  }
  ::chmod((folder / program_file).c_str(), 0755);
  if (padding > 0) {
    std::ofstream out(folder / "payload.bin", std::ios::binary);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::string chunk(1 << 16, '\0');
    for (std::size_t done = 0; done < padding;) {
      for (auto& c : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      auto n = std::min(chunk.size(), padding - done);
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  ReleaseArchive a;
  a.path = work / ("tessarin-" + std::string(version) + "-linux-x86_64.tar.gz");
  std::string entries;
  for (const auto& e : std::filesystem::directory_iterator(tree)) entries += " '" + e.path().filename().string() + "'";
  const auto command = "tar -czf '" + a.path.string() + "' -C '" + tree.string() + "'" + entries;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  std::ifstream in(a.path, std::ios::binary);
  a.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  a.sha256 = bytes::sha256_hex(a.bytes);
  return a;
}

}  // namespace tessarin::test
