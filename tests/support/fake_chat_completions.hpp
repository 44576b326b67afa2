// A stand-in for an OpenAI-style chat-completions API on loopback, so that
// agents that speak it (Pi, OpenCode) run real turns offline. A streamed
// POST to ".../chat/completions" is answered with server-sent chunks: when
// the last message is a tool result, the text "tool said: " and that
// result; when the last user message holds "call <tool> <text>", a call of
// that tool with {"text": <text>}; when it holds "run <command>", a call of
// "bash" with {"command": <command>}; when it begins "delegate <text>", a
// call of the "task" tool handing <text> to a general subagent; when it
// begins "read <path>", a call of "read" with {"filePath": <path>};
// otherwise "echo: " and the user's text.
// A user message that holds "slowly" gets its first chunk only, and then
// silence until the client hangs up (a request for a conversation's title
// is answered at once all the same).
// Every answer ends with a usage chunk and "[DONE]". "/v1/models" lists the
// one model.
//
// Header-only, shared by the test programs of every module. Serves on the
// server's own thread; the accessors are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::test {

class FakeChatCompletions {
public:
  static constexpr std::string_view model = "fake-model";

  FakeChatCompletions() : server_([](const FakeHttpServer::Seen& seen) { return answer(seen); }) {}

  // The API's base address, ".../v1".
  std::string base_url() const { return server_.base() + "/v1"; }
  std::size_t completions() const { return server_.count("/v1/chat/completions"); }
  std::vector<FakeHttpServer::Seen> requests() const { return server_.requests(); }
  // Slow answers sent so far, and those whose client has hung up since.
  int slow_answers() const { return server_.stalled(); }
  int slow_answers_hung_up() const { return server_.closed_by_client(); }

  // The last user or tool message's text of a request body.
  static std::pair<std::string, std::string> last_message(const json::Value& body) {
    const auto* messages = body.find("messages");
    if (!messages || !messages->is_array() || messages->as_array().empty()) return {};
    const auto& last = messages->as_array().back();
    const auto* role = last.find("role");
    const auto* content = last.find("content");
    std::string text;
    if (content && content->is_string()) {
      text = content->as_string();
    } else if (content && content->is_array()) {
      for (const auto& part : content->as_array())
        if (const auto* t = part.find("text"); t && t->is_string()) text += t->as_string();
    }
    return {role && role->is_string() ? role->as_string() : "", text};
  }

private:
  // An agent's side request for a title, told by its system message.
  static bool asks_for_title(const json::Value& body) {
    const auto* messages = body.find("messages");
    if (!messages || !messages->is_array() || messages->as_array().empty()) return false;
    const auto* content = messages->as_array().front().find("content");
    return content && content->is_string() && content->as_string().find("title generator") != std::string::npos;
  }
  static std::string chunk(std::string_view delta_json, std::string_view finish = {}) {
    std::string out = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765000000,"model":")" +
                      std::string(model) + R"(","choices":[{"index":0,"delta":)" + std::string(delta_json) +
                      R"(,"finish_reason":)" + (finish.empty() ? std::string("null") : "\"" + std::string(finish) + "\"") +
                      "}]}\n\n";
    return out;
  }
  static std::string text_delta(std::string_view text) {
    std::string quoted;
    json::append_quoted(quoted, text);
    return chunk(R"({"role":"assistant","content":)" + quoted + "}");
  }

  // A chunk calling `tool` with the arguments `args_json`.
  static std::string tool_call(std::string_view id, std::string_view tool, std::string_view args_json) {
    std::string quoted_args;
    json::append_quoted(quoted_args, args_json);
    return chunk(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":")" + std::string(id) +
                 R"(","type":"function","function":{"name":")" + std::string(tool) + R"(","arguments":)" + quoted_args +
                 "}}]}");
  }

  static FakeHttpServer::Reply answer(const FakeHttpServer::Seen& seen) {
    if (seen.target.ends_with("/models"))
      return {200, {{"Content-Type", "application/json"}},
              R"({"object":"list","data":[{"id":")" + std::string(model) + R"(","object":"model"}]})"};
    if (!seen.target.ends_with("/chat/completions")) return {404, {}, "not found"};
    auto body = json::parse(seen.body);
    if (!body) return {400, {}, "bad json"};
    auto [role, text] = last_message(*body);
    std::string sse;
    std::string finish = "stop";
    if (role == "tool") {
      sse += text_delta("tool said: ");
      sse += text_delta(text);
    } else if (text.starts_with("read ")) {
      std::string args_json = R"({"filePath":)";
      json::append_quoted(args_json, text.substr(5));
      args_json += "}";
      sse += tool_call("call_read", "read", args_json);
      finish = "tool_calls";
    } else if (text.starts_with("delegate ")) {
      std::string args_json = R"({"description":"delegated work","subagent_type":"general","prompt":)";
      json::append_quoted(args_json, text.substr(9));
      args_json += "}";
      sse += tool_call("call_task", "task", args_json);
      finish = "tool_calls";
    } else if (text.find("call ") != std::string::npos || text.starts_with("run ")) {
      const bool run = text.starts_with("run ");
      std::string rest = run ? text.substr(4) : text.substr(text.find("call ") + 5);
      auto space = rest.find(' ');
      std::string tool = run ? "bash" : rest.substr(0, space);
      std::string arg = run ? rest : space == std::string::npos ? "" : rest.substr(space + 1);
      std::string args_json = run ? R"({"command":)" : R"({"text":)";
      json::append_quoted(args_json, arg);
      args_json += "}";
      sse += tool_call("call_1", tool, args_json);
      finish = "tool_calls";
    } else {
      sse += text_delta("echo: ");
      if (text.find("slowly") != std::string::npos && !asks_for_title(*body)) {
        const std::size_t first = sse.size();
        sse += text_delta(text);
        return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, std::move(sse), false, first};
      }
      sse += text_delta(text);
    }
    sse += chunk("{}", finish);
    sse += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765000000,"model":")" +
           std::string(model) +
           R"(","choices":[],"usage":{"prompt_tokens":21,"completion_tokens":7,"total_tokens":28}})" "\n\n";
    sse += "data: [DONE]\n\n";
    return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, std::move(sse), true};
  }

  FakeHttpServer server_;
};

}  // namespace tessarin::test
