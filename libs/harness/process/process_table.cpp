/*
 * Turns stat files or ps output into a flat table of processes and walks it by parent pid to find
 * a process's descendants. Start ticks travel with each pid, so that a later check can tell a
 * process from a newcomer with the same number. Where ticks cannot be read they stay empty, and
 * the identity check falls back to whether the pid can be signalled. Unreadable rows are dropped
 * rather than reported, since processes come and go during a scan.
 */
#include "harness/process/process_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>


#include "base/fs/read_file.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/process/command.hpp"
#include "harness/process/child.hpp"
#include "harness/process/output.hpp"

namespace tessarin::harness::process {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "tessarin_harness::process";

// The whole text must be the number: "12" parses, while "12a" is refused because parsing stops
// before its end. A leading plus is stripped because from_chars does not accept one.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The words are views into `s`, so its text must outlive them.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && text::is_ascii_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !text::is_ascii_space(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

asio::awaitable<std::vector<ProcessEntry>> ps_table(const env::Environment& env) {
  Command ps("ps", env);
  ps.args = {"-A", "-o", "pid=,ppid="};
  ps.stdin_mode = Stdio::null;
  ps.stdout_mode = Stdio::pipe;
  ps.stderr_mode = Stdio::null;
  ps.kill_on_drop = true;
  auto child = spawn(ps);
  if (!child) {
    LOG_WARN(log_target, "no process table (/proc or ps): agent descendants cannot be traced");
    co_return std::vector<ProcessEntry>{};
  }
  // The pipe is drained before the wait, as ps could block on a full pipe and never exit.
  auto output = co_await read_to_end(std::move(child->stdout_pipe));
  (void)co_await child->wait();
  auto rows = parse_ps_output(text::decode_lossy(output));
  for (auto& row : rows) row.start_ticks = start_ticks(row.pid);
  co_return rows;
}

}  // namespace

std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view stat_text) {
  // The command name may itself contain ")", so the last one ends it: in "7 (a) b) S 1 ..." the
  // fields start at "S". That is stat's field 3, which puts the parent pid (field 4) at index 1
  // and the start ticks (field 22) at index 19, hence at least 20 fields.
  auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = split_white(stat_text.substr(close + 1));
  if (fields.size() < 20) return std::nullopt;
  auto ppid = parse_number<pid_t>(fields[1]);
  auto ticks = parse_number<std::uint64_t>(fields[19]);
  if (!ppid || !ticks) return std::nullopt;
  return ProcessEntry{pid, *ppid, *ticks};
}

std::vector<ProcessEntry> read_proc_table(const std::filesystem::path& proc_root) {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec), end;
  if (ec) return table;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    // Entries whose names are not numbers, such as "self", are not processes.
    auto pid = parse_number<pid_t>(name);
    if (!pid) continue;
    auto text = fs::read_file(it->path() / "stat");
    // A process may end between the listing and this read; it is then left out.
    if (!text) continue;
    if (auto entry = parse_stat(*pid, *text)) table.push_back(*entry);
  }
  return table;
}

std::vector<ProcessEntry> parse_ps_output(std::string_view output) {
  std::vector<ProcessEntry> rows;
  std::size_t start = 0;
  // After a trailing newline `start` equals the size; that last empty line yields no words and
  // ends the loop.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    auto line = output.substr(start, end == std::string_view::npos ? end : end - start);
    auto words = split_white(line);
    if (words.size() >= 2) {
      auto pid = parse_number<pid_t>(words[0]);
      auto ppid = parse_number<pid_t>(words[1]);
      if (pid && ppid) rows.push_back({*pid, *ppid, std::nullopt});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return rows;
}

// All children of a pid are recorded before any is expanded, and the last one found is expanded
// first. With 11 and 12 under root 10, 13 under 11 and 14 under 12, the result is 11, 12, 14, 13.
// The check against `found` keeps repeated rows or a parent cycle from looping forever.
std::vector<ProcessIdentity> descendants_in(const std::vector<ProcessEntry>& table, pid_t root) {
  std::vector<pid_t> found;
  std::vector<pid_t> stack{root};
  while (!stack.empty()) {
    pid_t parent = stack.back();
    stack.pop_back();
    for (const auto& entry : table) {
      if (entry.ppid == parent && entry.pid > 1 &&
          std::find(found.begin(), found.end(), entry.pid) == found.end()) {
        found.push_back(entry.pid);
        stack.push_back(entry.pid);
      }
    }
  }
  std::vector<ProcessIdentity> out;
  out.reserve(found.size());
  for (pid_t pid : found) {
    auto it = std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    out.push_back({it != table.end() ? it->start_ticks : std::nullopt, pid});
  }
  return out;
}

asio::awaitable<std::vector<ProcessIdentity>> descendant_pids(pid_t pid, const env::Environment& env) {
  // The scan reads hundreds of small files: blocking work.
  auto scanned = co_await rt::run_blocking([] { return read_proc_table(); });
  std::vector<ProcessEntry> table;
  if (scanned) table = std::move(*scanned);
  // Reached both when the scan failed and when it found nothing.
  if (table.empty()) table = co_await ps_table(env);
  co_return descendants_in(table, pid);
}

std::optional<std::uint64_t> start_ticks(pid_t pid) {
  auto text = fs::read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  auto entry = parse_stat(pid, *text);
  return entry ? entry->start_ticks : std::nullopt;
}

// With 250 start ticks at 100 a second and an uptime of "12.34 ...", the uptime is 12340 ms, the
// start 2500 ms and the age 9840 ms.
std::optional<std::chrono::milliseconds> age_at_uptime(std::uint64_t start_ticks, long ticks_per_second,
                                                       std::string_view uptime_text) {
  if (ticks_per_second <= 0) return std::nullopt;
  // "12345.67 54321.00": whole seconds, then up to hundredths.
  const auto end = uptime_text.find_first_of(" \n");
  const std::string_view first = uptime_text.substr(0, end);
  const auto dot = first.find('.');
  const std::string_view whole = first.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : first.substr(dot + 1);
  std::uint64_t seconds = 0;
  if (whole.empty() || std::from_chars(whole.data(), whole.data() + whole.size(), seconds).ptr != whole.data() + whole.size())
    return std::nullopt;
  std::uint64_t ms = seconds * 1000;
  std::uint64_t scale = 100;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    ms += static_cast<std::uint64_t>(c - '0') * scale;
    // After three digits the scale is 0, so further digits are still checked but add nothing.
    scale /= 10;
  }
  const auto tps = static_cast<std::uint64_t>(ticks_per_second);
  // Dividing before multiplying keeps large tick counts from overflowing; the remainder restores
  // the part below a second, here 50 * 1000 / 100 = 500 ms.
  const std::uint64_t started_ms = start_ticks / tps * 1000 + start_ticks % tps * 1000 / tps;
  if (started_ms > ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms - started_ms));
}

std::optional<std::chrono::milliseconds> process_age(std::uint64_t start_ticks) {
  auto text = fs::read_file_head("/proc/uptime", 256);
  if (!text) return std::nullopt;
  return age_at_uptime(start_ticks, ::sysconf(_SC_CLK_TCK), *text);
}

bool is_same_process(pid_t pid, std::optional<std::uint64_t> ticks) {
  // A process that is gone has no ticks, which never equal a known value, so the answer is false.
  if (ticks) return start_ticks(pid) == ticks;
  return ::kill(pid, 0) == 0;
}

void merge_identities(std::vector<ProcessIdentity>& list, const std::vector<ProcessIdentity>& more) {
  // Pid and ticks are compared together, so one pid with different ticks stays as two entries.
  for (const auto& id : more)
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace tessarin::harness::process
