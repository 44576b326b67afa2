// A child command being built: program, arguments, the environment it starts
// from and the changes to it, working folder, standard streams, process
// grouping and lifetime. `spawn` starts it.
//
// A plain value; build it on one thread, then spawn it from any thread.
#pragma once

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::harness::process {

class Child;

// `memory`: an anonymous file in memory, which the parent reads once the
// child ended (from offset 0: the child moves the shared offset). Unlike a
// pipe's, its writes never block or break when nobody reads, so a child
// that outlives the engine finishes what it was doing.
enum class Stdio { inherit, null, pipe, memory };

// How the child stands to process groups: in ours, leading a new group, or
// leading a new session (which also means a new group and no terminal).
enum class Grouping { inherit, new_group, new_session };

struct Command {
  // A path, or a bare name looked up in the child's PATH.
  std::string program;
  std::vector<std::string> args;
  // The environment the child starts from: the one the command's owner was
  // handed (in the engine, the environment of the service that runs it).
  // Always chosen by whoever builds the command, never a silent default.
  env::Environment base_env;
  // Explicit changes to the inherited environment, in order; an absent value
  // removes the variable. The engine's secrets are never inherited (see
  // `is_engine_secret`); a command may still set one itself.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  Grouping grouping = Grouping::inherit;
  // SIGKILL the child when its handle is dropped before it was reaped.
  bool kill_on_drop = false;
  // Signal the child (`death_signal`) when the engine process ends,
  // however it ends (a SIGKILL of the engine included), so that no agent is
  // left running with nobody to read it. Only the child itself: what it starts in turn is its
  // own to end. A child that writes the user's files to the end (git
  // writing an index) is started with false: cut half-way it would leave
  // them broken.
  bool dies_with_engine = true;
  // The signal such a child gets when the engine process ends: SIGKILL,
  // unless the child (git's guard, which stops git as git cleans up after
  // itself) must still act on it.
  int death_signal = SIGKILL;

  Command(std::string program_name, env::Environment base)
      : program(std::move(program_name)), base_env(std::move(base)) {}

  Command& arg(std::string a);
  Command& set_env(std::string name, std::string value);
  Command& remove_env(std::string name);
  // Whether the command sets or removes `name` itself.
  bool sets_env(std::string_view name) const;
  // The value the child will see for `name`: the command's own change, else
  // the inherited environment (never an engine secret).
  std::optional<std::string> effective_env(std::string_view name) const;
  // The value the child inherits for `name` before the command's own
  // changes (never an engine secret). Code that must agree with what a
  // child inherits (git's configuration count, its alternate object
  // folders) asks here.
  std::optional<std::string> inherited_env(std::string_view name) const;
  // Every variable the child inherits before the command's own changes,
  // the engine's secrets left out.
  std::vector<std::pair<std::string, std::string>> inherited_entries() const;
};

// Whether a variable of the engine's environment is one of its secrets,
// which no child inherits: a name that starts with "TESSARIN_" and holds
// "TOKEN" (the RPC token, the sign-in tokens).
bool is_engine_secret(std::string_view name);

// The path the command's program starts from: as given when it names a
// folder, else the first executable match in the child's PATH.
Result<std::string> find_program(const Command& command);

// Starts the command. Pipes asked for are available on the returned child.
Result<Child> spawn(const Command& command);

}  // namespace tessarin::harness::process
