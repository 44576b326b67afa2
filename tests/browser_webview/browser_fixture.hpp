// A browser-webview under its own Xvfb, pages from a loopback HTTP server
// that the test starts, and helpers to read the tab's state.
#pragma once

#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/required_program.hpp"
#include "support/webview_child.hpp"

namespace tessarin::test {

inline std::string json_string(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

// The text of a JSON string; "" for any other value.
inline std::string text_of(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

inline FakeHttpServer::Reply html(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return FakeHttpServer::Reply(200, std::move(headers), std::move(body));
}

class BrowserWebviewTest : public ::testing::Test {
protected:
  static constexpr std::chrono::seconds patience{40};

  void SetUp() override {
    NEED_INSTALLED(XvfbServer::missing_tools());
  }

  std::unique_ptr<WebviewChild> launch(std::vector<std::string> args = {}) {
    return std::make_unique<WebviewChild>(webview_program("browser-webview"), std::move(args));
  }
  // A started browser that has said it is ready.
  void start(std::vector<std::string> args = {}) {
    child_ = launch(std::move(args));
    ASSERT_TRUE(child_->has_display()) << "Xvfb did not start";
    auto ready = child_->wait_for('R', 0, patience);
    ASSERT_TRUE(ready) << child_->stderr_text();
  }
  WebviewChild& child() { return *child_; }
  void reset_child() { child_.reset(); }

  void command(std::uint32_t id, const std::string& cmd, const std::string& members = "") {
    ASSERT_TRUE(child_->send(R"({"id":)" + std::to_string(id) + R"(,"cmd":)" + json_string(cmd) +
                             (members.empty() ? "" : ",") + members + "}"));
  }

  static boost::json::object state_of(const WebviewPacket& p) { return boost::json::parse(p.payload).as_object(); }

  // The first state of tab `id` that satisfies `want`.
  std::optional<boost::json::object> wait_state(std::uint32_t id,
                                                const std::function<bool(const boost::json::object&)>& want) {
    auto p = child_->wait_for([&](const WebviewPacket& p) { return p.type == 'S' && p.id == id && want(state_of(p)); },
                              patience);
    if (!p) return std::nullopt;
    return state_of(*p);
  }
  // Loads `url` and waits until the tab has it and is no longer loading.
  std::optional<boost::json::object> load(std::uint32_t id, const std::string& url) {
    command(id, "load", R"("url":)" + json_string(url));
    return wait_state(id, [&](const boost::json::object& s) {
      return text_of(s.at("url")) == url && !s.at("loading").as_bool() && s.at("title") != "";
    });
  }

  // Evaluates in the page and hands back the JSON text of the result.
  std::string eval(std::uint32_t id, const std::string& script) {
    command(id, "eval", R"("script":)" + json_string(script));
    auto answer = child_->wait_for('J', id, patience);
    return answer ? answer->payload : std::string("<no answer>");
  }

  FakeHttpServer server;

private:
  std::unique_ptr<WebviewChild> child_;
};

}  // namespace tessarin::test
