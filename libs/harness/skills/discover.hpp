// Finding an agent's skills and slash-command files the way the agent does:
// its folders under the home folder, its configuration folder, its plugins
// and the project (from the working folder up to the repository root),
// walked with fixed limits; later roots win over earlier ones by name.
//
// The agents' folder variables (CLAUDE_CONFIG_DIR, GEMINI_HOME, ...) and the
// home folder come from the environment passed in. `scan_skill_dirs` blocks
// (file system) and shares nothing between calls; `discover_skills` runs it
// on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/run_request.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/skills/skill.hpp"

namespace tessarin::harness::skills {

inline constexpr std::size_t max_entries = 4096;
inline constexpr std::size_t max_depth = 12;
inline constexpr std::uintmax_t max_file_bytes = 262144;

rt::Awaitable<HarnessResult<std::vector<Skill>>> discover_skills(doc::HarnessKind kind, std::filesystem::path cwd,
                                                                 env::Environment env);

std::vector<Skill> scan_skill_dirs(doc::HarnessKind kind, const std::filesystem::path& cwd,
                                   const std::filesystem::path& home, const env::Environment& env);

// The path is, or lies inside, a folder "skills" whose parent is ".agents".
bool is_agents_skills_dir(const std::filesystem::path& path);

}  // namespace tessarin::harness::skills
