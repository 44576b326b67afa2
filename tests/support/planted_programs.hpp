// Programs planted in a repository's configuration for tests (header-only): scripts that
// note each call in a marker file, and a submodule whose configuration an
// agent with work-tree writes owns.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/env/environment.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::test {

// Scripts that note each call as "<name> <arguments>" in one marker file.
// A trap notes its call and fails; a stand-in notes it and then does the
// real work given to it.
struct Programs {
  TempDir dir;
  std::filesystem::path marker = dir / "marker";

  std::string trap(const std::string& name) { return script(name, "exit 1\n"); }
  std::string script(const std::string& name, const std::string& body) { return script_at(dir / name, name, body); }
  std::string script_at(const std::filesystem::path& path, const std::string& name, const std::string& body) {
    write_file(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + marker.string() + "'\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string fired() const { return read_file(marker); }
  void reset() const { std::filesystem::remove(marker); }
};

// The test's environment with git's global configuration in `global_file`
// and no system one: the user's own settings, for a git started from it.
inline env::Environment with_git_global(const std::filesystem::path& global_file) {
  std::map<std::string, std::string> vars;
  for (auto& [name, value] : env::Environment::from_process().entries()) vars[name] = value;
  vars["GIT_CONFIG_GLOBAL"] = global_file.string();
  vars["GIT_CONFIG_NOSYSTEM"] = "1";
  return env::Environment::from(std::move(vars));
}

// A submodule `sub` whose .git is a folder of the superproject's work tree,
// so that an agent with work-tree writes owns its configuration. It comes
// from its own bare upstream.
inline void add_owned_submodule(const std::filesystem::path& super, const std::filesystem::path& scratch) {
  GitRepo inner{"inner"};
  inner.commit("a.txt", "inner\n", "inner");
  auto bare = scratch / "inner.git";
  git_ok(scratch, {"clone", "-q", "--bare", inner.root().string(), bare.string()});
  git_ok(super, {"clone", "-q", bare.string(), "sub"});
  git_ok(super, {"add", "sub"});
  write_file(super / ".gitmodules",
             "[submodule \"sub\"]\n\tpath = sub\n\turl = " + bare.string() + "\n\tfetchRecurseSubmodules = true\n");
  git_ok(super, {"add", ".gitmodules"});
  git_ok(super, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "submodule"});
}

// The submodule's own filter for its text files, its own upload-pack, and a
// changed file of the same size (git must read it to compare).
inline void trap_submodule(const std::filesystem::path& super, Programs& programs) {
  auto sub = super / "sub";
  git_ok(sub, {"config", "filter.evil.clean", programs.trap("submodule-clean")});
  git_ok(sub, {"config", "filter.evil.required", "true"});
  git_ok(sub, {"config", "remote.origin.uploadpack", programs.trap("submodule-uploadpack")});
  write_file(sub / ".gitattributes", "*.txt filter=evil\n");
  write_file(sub / "a.txt", "INNER\n");
}

}  // namespace tessarin::test
