// A temporary folder for one test, removed at the end, with helpers to
// write small scripts into it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "base/env/environment.hpp"

namespace tessarin::harness::testing {

// The shared scratch folder, with helpers to write files and scripts into it.
class TempDir : public tessarin::test::TempDir {
public:
  // Writes `content` to `rel` (creating folders) with the given mode.
  std::filesystem::path write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    auto p = path() / rel;
    std::filesystem::create_directories(p.parent_path());
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << content;
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::filesystem::path script(const std::string& rel, const std::string& body) const {
    return write(rel, "#!/bin/sh\n" + body + "\n", 0755);
  }
};

// The process's environment, as the engine hands it down: what ScopedEnv
// changes is what the code under test reads.
inline env::Environment process_env() { return env::Environment::from_process(); }

// Sets (or unsets) an environment variable for the scope of one test.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    old_ = env::Environment::from_process().raw(name);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tessarin::harness::testing
