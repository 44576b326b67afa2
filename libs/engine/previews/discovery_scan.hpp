// Finding the dev servers of this device: the listening TCP sockets of the
// engine user's processes whose working folder lies inside one of the
// user's project folders.
//
// scan_listening_ports blocks on file reads: run it in a blocking section.
// Each scan builds its tables afresh; nothing is shared between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/previews/proc_tables.hpp"

namespace tessarin::engine::previews {

// The working folders of this device's chats (byte strings of the system).
// Never fails; may be called from a blocking section.
using ProjectRoots = std::function<std::vector<std::string>()>;

inline constexpr std::uint16_t skipped_port = 7331;
inline constexpr std::size_t max_ancestor_steps = 128;

// One listening socket of one process.
struct ListeningProcess {
  std::filesystem::path cwd;
  std::vector<std::string> args;
  Endpoint addr;
  std::uint64_t started_at_ms = 0;
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  bool owned = false;
};

// A listening process with the project folder (canonical) holding its cwd.
struct PreviewCandidate {
  std::filesystem::path root;
  ListeningProcess process;
};

// The roots canonical, unique, deepest first; vanished ones dropped.
std::vector<std::filesystem::path> prepare_roots(const std::vector<std::string>& roots);
// The first root of `roots` (deepest first) whose components lead `cwd`'s.
const std::filesystem::path* containing_root(const std::vector<std::filesystem::path>& roots,
                                             const std::filesystem::path& cwd);
// Whether an argument after the program (up to a "--") is a sign-in word.
bool names_sign_in_tool(const std::vector<std::string>& args);
// Whether `engine_pid` is `pid` or one of its first 127 ancestors.
bool descends_from(std::uint32_t pid, std::uint32_t engine_pid,
                   const std::unordered_map<std::uint32_t, std::uint32_t>& parents);

// Where the scan looks and who it is; the real scan uses /proc, this
// process and its effective uid.
struct ScanSource {
  std::filesystem::path proc = "/proc";
  std::uint32_t engine_pid = 0;
  uid_t euid = 0;
  BootClock boot;
  // Listening sockets from the kernel's socket diagnostics rather than
  // `proc`'s tables (which stay the fallback where netlink is refused).
  bool ask_kernel = false;
};

std::vector<PreviewCandidate> scan_listening_ports(const ProjectRoots& project_roots);
std::vector<PreviewCandidate> scan_listening_ports(const ProjectRoots& project_roots, const ScanSource& source);

}  // namespace tessarin::engine::previews
