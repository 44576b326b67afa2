// The one way a test meets a program or package that scripts/setup installs
// and that the test cannot run without. On a developer's machine the test
// skips and names what is missing; with TESSARIN_REQUIRE_PROGRAMS=1 (the CI
// run sets it) the test fails with the same text instead, so a run that lost
// its programs cannot pass by skipping.
//
//   NEED_INSTALLED(test::missing_file(path, "Claude Code"));
//   NEED_INSTALLED(XvfbServer::missing_tools());
//
// Each check gives nullopt when the thing is there, else the sentence that
// names it. Skips for other reasons (running as root, a sandbox that cannot
// nest) stay plain GTEST_SKIPs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/captured_run.hpp"

namespace tessarin::test {

inline constexpr const char* require_programs_env = "TESSARIN_REQUIRE_PROGRAMS";

inline bool programs_required() {
  const char* value = std::getenv(require_programs_env);
  return value != nullptr && std::string_view(value) == "1";
}

// `why` when `absent`.
inline std::optional<std::string> missing_if(bool absent, std::string why) {
  if (!absent) return std::nullopt;
  return why;
}

// `what` is not at `path`.
inline std::optional<std::string> missing_file(const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return std::nullopt;
  return std::string(what) + " is not installed at " + path.string() + " (scripts/setup installs it)";
}

// The program is in none of the system's folders of `find_program`.
inline std::optional<std::string> missing_program(const std::string& name) {
  if (find_program(name)) return std::nullopt;
  return name + " is not installed (scripts/setup installs it)";
}

// No `name` on PATH.
inline std::optional<std::string> missing_command(const std::string& name) {
  const std::string probe = "command -v '" + name + "' >/dev/null 2>&1";
  if (std::system(probe.c_str()) == 0) return std::nullopt;
  return name + " is not installed (scripts/setup installs it)";
}

// The system's Python cannot import `module` (of the Debian package `package`).
inline std::optional<std::string> missing_python_module(std::string_view module, std::string_view package) {
  const std::string probe = "/usr/bin/python3 -c 'import " + std::string(module) + "' 2>/dev/null";
  if (std::system(probe.c_str()) == 0) return std::nullopt;
  return std::string(package) + " is not installed (scripts/setup installs it)";
}

}  // namespace tessarin::test

// Skips the test with the reason, or fails it when programs are required.
// Usable in a test body and in SetUp.
#define NEED_INSTALLED(check)                                                                               \
  do {                                                                                                      \
    if (auto tessarin_missing_ = (check)) {                                                                 \
      if (::tessarin::test::programs_required())                                                            \
        GTEST_FAIL() << *tessarin_missing_ << "; " << ::tessarin::test::require_programs_env << " is set";   \
      GTEST_SKIP() << *tessarin_missing_;                                                                   \
    }                                                                                                       \
  } while (false)
