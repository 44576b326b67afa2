// Visual scripts through the front end and the sandbox next to their plain
// Lua 5.1 twins run by the `lua5.1` interpreter in the same run, and the
// front end's translation speed. Prints its figures last as one JSON line:
//
//   run_ratio            time of the compute-heavy scripts through run_visual
//                        / time of their twins under lua5.1 (each the best of
//                        --rounds runs; the interpreter's start-up is
//                        measured with an empty script and taken off)
//   run_ms, lua51_ms     the two sums behind the ratio
//   translate_mb_per_s   megabytes of script text translated per second
//
//   visual_runner_bench [--rounds=7]
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/runtime/clock.hpp"
#include "bench_flags.hpp"
#include "visuals/front_end/translate.hpp"
#include "visuals/runner/run_visual.hpp"

// POSIX leaves this declaration to the program; run_lua51 hands it to the child, which so inherits
// this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One job written twice. Both texts must do the same work with the same counts, or the ratio
// compares different things; a change to one belongs in the other too.
struct Workload {
  const char* name;
  // May use what Lua 5.1 lacks, such as +=, continue and //, and ends by returning a view, as a
  // visual script does.
  const char* luau;
  // The same steps in plain 5.1: continue becomes an inverted condition, i // 7 becomes
  // math.floor(i / 7), and the ui.map twin defines its own ui.range and ui.map in Lua.
  const char* lua51;
};

// Each stays well inside the 250 ms budget of a script evaluation.
const Workload workloads[] = {
    {"numeric loops",
     "local s = 0\nfor i = 1, 800000 do s += math.sqrt(i) * 0.5 end\nlocal n = 0\nlocal i = 0\n"
     "while i < 300000 do i += 1 if i % 3 == 0 then continue end n += i // 7 end\nprint(s, n)\n"
     "return ui.column {}",
     "local s = 0\nfor i = 1, 800000 do s = s + math.sqrt(i) * 0.5 end\nlocal n = 0\nlocal i = 0\n"
     "while i < 300000 do i = i + 1 if i % 3 ~= 0 then n = n + math.floor(i / 7) end end\nprint(s, n)\n"},
    {"tables",
     "local rows = {}\nfor i = 1, 120000 do rows[i] = {x = i, y = i * 2, label = i % 10} end\n"
     "local sum = 0\nfor _, r in ipairs(rows) do sum += r.x + r.y end\nlocal counts = {}\n"
     "for _, r in ipairs(rows) do counts[r.label] = (counts[r.label] or 0) + 1 end\nprint(sum, counts[3])\n"
     "return ui.column {}",
     "local rows = {}\nfor i = 1, 120000 do rows[i] = {x = i, y = i * 2, label = i % 10} end\n"
     "local sum = 0\nfor _, r in ipairs(rows) do sum = sum + r.x + r.y end\nlocal counts = {}\n"
     "for _, r in ipairs(rows) do counts[r.label] = (counts[r.label] or 0) + 1 end\nprint(sum, counts[3])\n"},
    {"strings",
     "local parts = {}\nfor i = 1, 30000 do parts[#parts + 1] = string.format('%d:%s', i, 'v' .. i) end\n"
     "local text = table.concat(parts, ',')\nlocal n = 0\nfor w in text:gmatch('%d+:') do n += 1 end\n"
     "print(#text, n)\nreturn ui.column {}",
     "local parts = {}\nfor i = 1, 30000 do parts[#parts + 1] = string.format('%d:%s', i, 'v' .. i) end\n"
     "local text = table.concat(parts, ',')\nlocal n = 0\nfor w in text:gmatch('%d+:') do n = n + 1 end\n"
     "print(#text, n)\n"},
    {"ui.map",
     "local values = ui.range(20000)\nlocal total = 0\nfor round = 1, 30 do\n"
     "  local mapped = ui.map(values, function(v, i) return v * 2 + i end)\n  total += #mapped\nend\n"
     "print(total)\nreturn ui.column {}",
     "local ui = {}\nfunction ui.range(a) local out = {} for v = 1, a do out[v] = v end return out end\n"
     "function ui.map(list, f) local out = {} for i, v in ipairs(list) do out[i] = f(v, i) end return out end\n"
     "local values = ui.range(20000)\nlocal total = 0\nfor round = 1, 30 do\n"
     "  local mapped = ui.map(values, function(v, i) return v * 2 + i end)\n  total = total + #mapped\nend\n"
     "print(total)\n"},
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Wall time of `lua5.1 file`, its output discarded; negative when it fails.
double run_lua51(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; error output stays open, so the interpreter's own message
  // about a failing twin reaches the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char program[] = "lua5.1";
  // argv wants writable, zero-terminated strings, so the path is copied into a buffer and its
  // terminator added by hand.
  std::vector<char> file(path.begin(), path.end());
  file.push_back('\0');
  char* argv[] = {program, file.data(), nullptr};
  // Started before the spawn, so process creation is part of the time; main() measures the same
  // cost with an empty script and subtracts it.
  auto started = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "lua5.1", &actions, nullptr, argv, environ);
  // Released before the result is looked at, so the failure path below frees it as well.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double elapsed = seconds(Clock::now() - started);
  // A child killed by a signal or leaving with a nonzero code gives -1, which callers tell from a
  // time by its sign.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// Returns the path of a new file holding the text; the caller removes it.
std::string write_temp(const std::string& text) {
  char name[] = "/tmp/visual_twin_XXXXXX";
  // mkstemp creates the file and replaces the X's in the array with its unique suffix. The
  // descriptor isn't needed, as the stream opens the file again by name.
  int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  std::ofstream(name) << text;
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = tessarin::bench::flag(argc, argv, "--rounds", 7);
  using tessarin::visuals::run_visual;

  std::string empty = write_temp("");
  double startup = 1e9;
  // A failed run returns -1, which is smaller than any time and so sticks as the minimum; the
  // single test below catches a failure in any round.
  for (long r = 0; r < rounds; ++r) startup = std::min(startup, run_lua51(empty));
  if (startup < 0) {
    std::fprintf(stderr, "visual_runner_bench: lua5.1 is not installed\n");
    return 1;
  }

  double run_total = 0, lua_total = 0;
  for (const auto& w : workloads) {
    std::string twin = write_temp(w.lua51);
    double best_run = 1e9, best_lua = 1e9;
    for (long r = 0; r < rounds; ++r) {
      auto started = Clock::now();
      // The time covers everything run_visual does with the source text, so no start-up cost is
      // taken off this side.
      auto report = run_visual(w.luau, 1, nullptr, nullptr, tessarin::visuals::RunOptions{.clock = tessarin::rt::system_clock()});
      double elapsed = seconds(Clock::now() - started);
      if (!report) {
        std::fprintf(stderr, "visual_runner_bench: %s failed: %s\n", w.name, report.error().c_str());
        return 1;
      }
      best_run = std::min(best_run, elapsed);
      // The twin runs in the same round as the visual script, so both meet similar machine
      // conditions.
      double lua = run_lua51(twin);
      if (lua < 0) {
        std::fprintf(stderr, "visual_runner_bench: lua5.1 failed on the %s twin\n", w.name);
        return 1;
      }
      // The start-up is taken off, so 12 ms with a 2 ms start counts as 10 ms. The floor of one
      // microsecond keeps the divisor above zero when a run is no slower than the empty script.
      best_lua = std::min(best_lua, std::max(lua - startup, 1e-6));
    }
    std::remove(twin.c_str());
    std::printf("%-14s run_visual %8.2f ms   lua5.1 %8.2f ms   ratio %.2f\n", w.name, best_run * 1e3,
                best_lua * 1e3, best_run / best_lua);
    // The final ratio divides the sums, so long workloads weigh more. Bests of 10 and 30 ms
    // against 5 and 40 ms give 40 / 45 = 0.89, not the 1.38 that averaging the two ratios would
    // give.
    run_total += best_run;
    lua_total += best_lua;
  }
  std::remove(empty.c_str());

  // Translation: a script of typical shape, repeated to the size limit.
  std::string unit =
      "local data: {number} = {}\nfor i = 1, 100 do data[i] = if i % 2 == 0 then i * 2 else i // 3 end\n"
      "local function fmt(v: number): string return `v={v} sq={v * v}` end\n"
      "for _, v in data do if v > 50 then continue end print(fmt(v)) end\n"
      "local t = {a = {b = {}}} t.a.b[1] = 0 t.a.b[1] += 5 --[[ a comment ]] local s = [[long\nstring]]\n"
      "local view = function() return ui.column { gap = 8, ui.text(\"hello\"), ui.stat { value = #data } } end\n";
  // Filled with whole copies while the total stays under max_script_bytes, so no statement is cut
  // in half. The text is only translated, never run.
  std::string script;
  while (script.size() + unit.size() < tessarin::visuals::max_script_bytes) script += unit;
  std::size_t bytes = 0;
  auto started = Clock::now();
  // The clock is read between translations, so the loop overruns one second by part of the last
  // one.
  while (seconds(Clock::now() - started) < 1.0) {
    auto text = tessarin::visuals::translate(script);
    if (!text) {
      std::fprintf(stderr, "visual_runner_bench: translation failed\n");
      return 1;
    }
    // Counted only after a successful translation.
    bytes += script.size();
  }
  // Divides by the time really spent, overrun included, rather than by one second; a megabyte here
  // is 1,000,000 bytes.
  double mb_per_s = static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - started);

  std::printf("{\"run_ratio\": %.3f, \"run_ms\": %.2f, \"lua51_ms\": %.2f, \"translate_mb_per_s\": %.1f}\n",
              run_total / lua_total, run_total * 1e3, lua_total * 1e3, mb_per_s);
  return 0;
}
