// Feeds arbitrary bytes to the MCP bridge as one input line: classified,
// and a request dispatched (with an engine link that never reaches an
// engine). Whatever the input, nothing may crash, every answer is one line
// of JSON-RPC, and a tool's outcome shapes into a tool result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/text/utf8.hpp"
#include "mcp/bridge/line.hpp"
#include "mcp/jsonrpc/dispatch.hpp"
#include "mcp/jsonrpc/responses.hpp"

namespace {

namespace mcp = tessarin::mcp;
namespace json = tessarin::json;
namespace rt = tessarin::rt;

void check(bool ok) {
  if (!ok) std::abort();
}

// One JSON-RPC message on one line.
void check_line(const std::string& text) {
  check(text.find('\n') == std::string::npos);
  auto value = json::parse(text);
  check(value && value->is_object() && value->find("jsonrpc") && value->find("id"));
  check((value->find("result") != nullptr) != (value->find("error") != nullptr));
}

struct Bridge {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  std::shared_ptr<mcp::McpTools> tools = [] {
    auto link = std::make_shared<mcp::EngineLink>(
        mcp::BridgeSettings{"/nowhere", std::string("c1"), std::nullopt, 1},
        []() -> rt::Awaitable<tessarin::rpc::RpcResult<std::shared_ptr<tessarin::rpc::Client>>> {
          co_return tessarin::rpc::rpc_fail(tessarin::rpc::RpcError::transport("no engine here"));
        },
        rt::system_clock());
    return std::make_shared<mcp::McpTools>(std::move(link), tessarin::env::Environment::from({}));
  }();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bridge bridge;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!tessarin::text::is_valid_utf8(line) || line.find('\n') != std::string_view::npos) return 0;
  auto action = mcp::bridge::classify_line(line);
  if (auto* reply = std::get_if<mcp::bridge::ReplyLine>(&action)) check_line(reply->text);
  if (auto* request = std::get_if<mcp::bridge::RequestLine>(&action)) {
    if (auto value = json::parse(line)) check(json::write(mcp::jsonrpc::tool_result(*value)).size() > 0);
    auto response = rt::block_on(bridge.runtime, mcp::jsonrpc::dispatch(bridge.tools, request->method, request->id,
                                                                       request->params));
    check(response.has_value());
    check_line(json::write(*response));
  }
  return 0;
}
