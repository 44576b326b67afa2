/*
 * Reads a stored session's JSON lines once, in file order, and answers two questions on the way:
 * is there a user or assistant message, and which top-level tool calls started which agents. The
 * second answer is gathered by note_subagents in the normaliser that is returned. File order
 * matters, because an agent's result is matched only against calls already noted. Damaged lines
 * are skipped and do not end the scan.
 */
#include "harness/claude/transcript.hpp"


#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::harness::claude {

namespace {

// The id becomes part of a file name, so only ASCII letters, digits and '-' pass; an id such as
// "../x" could otherwise lead out of the project directory.
bool valid_session_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

const json::Value* pointer(const json::Value& v, std::string_view a, std::string_view b) {
  const json::Value* first = v.find(a);
  return first ? first->find(b) : nullptr;
}

void note_subagents(const json::Value& line, ClaudeNormalizer& seed) {
  if (!line.is_object()) return;
  // Only calls of the main conversation are noted; a line marked as a sidechain, or with a
  // non-null parent call, is left out.
  if (const json::Value* side = line.find("isSidechain"); side && side->is_bool() && side->as_bool()) return;
  if (const json::Value* parent = line.find("parent_tool_use_id"); parent && !parent->is_null()) return;
  const json::Value* content = pointer(line, "message", "content");
  if (!content || !content->is_array()) return;
  const json::Value* type = line.find("type");
  if (!type || !type->is_string()) return;
  if (type->as_string() == "assistant") {
    for (const auto& block : content->as_array()) {
      const json::Value* t = block.find("type");
      const json::Value* name = block.find("name");
      const json::Value* id = block.find("id");
      if (t && t->is_string() && t->as_string() == "tool_use" && name && name->is_string() &&
          (name->as_string() == "Task" || name->as_string() == "Agent") && id && id->is_string() &&
          !id->as_string().empty())
        seed.subagent_ids.insert(id->as_string());
    }
  } else if (type->as_string() == "user") {
    // The agent id stands once on the line, outside the content blocks, so it is tied to the first
    // tool_result block whose call is a known subagent call, and the search ends there.
    const json::Value* agent = pointer(line, "toolUseResult", "agentId");
    if (!agent || !agent->is_string() || agent->as_string().empty()) return;
    for (const auto& block : content->as_array()) {
      const json::Value* t = block.find("type");
      const json::Value* use = block.find("tool_use_id");
      if (t && t->is_string() && t->as_string() == "tool_result" && use && use->is_string() &&
          seed.subagent_ids.contains(use->as_string())) {
        seed.task_display.emplace(agent->as_string(), use->as_string());
        return;
      }
    }
  }
}

}  // namespace

std::pair<ClaudeNormalizer, TranscriptStatus> scan_transcript(const std::filesystem::path& config_dir,
                                                              const std::string& session_id) {
  ClaudeNormalizer seed;
  if (!valid_session_id(session_id)) return {std::move(seed), TranscriptStatus::NotAvailable};
  std::error_code ec;
  std::filesystem::directory_iterator it(config_dir / "projects", ec);
  if (ec) return {std::move(seed), TranscriptStatus::NotAvailable};
  std::optional<std::string> transcript;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The project directory is not known here, so each one is tried and the first readable file
    // wins.
    if (auto read = fs::read_file(it->path() / (session_id + ".jsonl"))) {
      transcript = std::move(*read);
      break;
    }
  }
  if (!transcript) return {std::move(seed), TranscriptStatus::NotAvailable};

  bool looking = true;
  bool trouble = false;
  auto status = TranscriptStatus::NoConversation;
  std::string_view rest = *transcript;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a final newline, end is npos and substr takes the whole remainder, so an
    // unterminated last line is scanned too.
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!text::is_valid_utf8(line)) {
      trouble = true;
      continue;
    }
    // The text search spares most lines a parse. It can also hit a nested object, so the parsed
    // top-level "type" decides. After the first real message this check is switched off.
    if (looking && (line.find(R"("type":"user")") != std::string::npos ||
                    line.find(R"("type":"assistant")") != std::string::npos)) {
      auto value = json::parse(line);
      if (!value) {
        trouble = true;
      } else if (const json::Value* type = value->find("type");
                 type && type->is_string() && (type->as_string() == "user" || type->as_string() == "assistant")) {
        looking = false;
        status = TranscriptStatus::Found;
      }
    }
    // A second cheap filter: note_subagents needs one of these names or the agentId key, so other
    // lines are not parsed for it.
    if (line.find(R"("Agent")") == std::string::npos && line.find(R"("Task")") == std::string::npos &&
        line.find("agentId") == std::string::npos)
      continue;
    auto value = json::parse(line);
    if (!value) continue;
    note_subagents(*value, seed);
  }
  // A bad line matters only if no message was found: it might have been one, so "no conversation"
  // cannot be claimed. One bad line followed by a valid user line still gives Found.
  if (trouble && looking) status = TranscriptStatus::NotAvailable;
  return {std::move(seed), status};
}

}  // namespace tessarin::harness::claude
