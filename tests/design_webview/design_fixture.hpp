// A design-webview under its own Xvfb, with helpers to make a page, serve
// its documents from a table of paths and read its packets.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include "support/required_program.hpp"
#include "support/webview_child.hpp"

namespace tessarin::test {

// The result carries its own quotes and escapes, so callers paste it into a record with no quotes
// around it: say "hi" becomes "say \"hi\"".
inline std::string json_string(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

// An aggregate that tests fill by position, so the field order matters: {body} alone is a 200 HTML
// answer, {"gone", 404, "text/plain"} sets all three.
struct Served {
  std::string body;
  int status = 200;
  std::string mime = "text/html";
};

class DesignWebviewTest : public ::testing::Test {
protected:
  // Bounds a single wait, not a whole test.
  static constexpr std::chrono::seconds patience{40};

  void SetUp() override {
    NEED_INSTALLED(XvfbServer::missing_tools());
    start();
  }

  // Calling it again replaces the running child with a new one that has the given environment. It
  // returns only after the ready packet, type R for id 0 with no payload.
  void start(std::map<std::string, std::string> env = {}) {
    child_ = std::make_unique<WebviewChild>(webview_program("design-webview"), std::vector<std::string>{},
                                            std::move(env));
    ASSERT_TRUE(child_->has_display()) << "Xvfb did not start";
    ASSERT_TRUE(child_->started());
    auto ready = child_->wait_for('R', 0, patience);
    ASSERT_TRUE(ready) << child_->stderr_text();
    EXPECT_TRUE(ready->payload.empty());
  }

  WebviewChild& child() { return *child_; }
  // ASSERT_TRUE returns from this helper only; the calling test runs on after a failed send.
  void send(const std::string& json) { ASSERT_TRUE(child_->send(json)); }

  // `extra` is raw JSON members and must not be empty, because a comma always precedes it.
  void create(std::uint32_t id, const std::string& extra = R"("bridge":"","relay":"")") {
    send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"create","chat":"chat)" + std::to_string(id) + R"(",)" +
         extra + "}");
  }
  std::string prefix(std::uint32_t id) const { return "tessarin-design://chat" + std::to_string(id) + "/"; }
  // `members` is raw JSON without braces: command(1, "eval", R"("token":3)") sends
  // {"id":1,"cmd":"eval","token":3}.
  void command(std::uint32_t id, const std::string& cmd, const std::string& members = "") {
    send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + "\"" + (members.empty() ? "" : ",") + members +
         "}");
  }

  // Base64 lets a body of any bytes travel inside the JSON. The encoded buffer belongs to this
  // function and is freed once the command text has been built from it.
  void answer(std::uint32_t id, std::uint64_t req, const Served& served) {
    gchar* data = g_base64_encode(reinterpret_cast<const guchar*>(served.body.data()), served.body.size());
    command(id, "asset",
            R"("req":)" + std::to_string(req) + R"(,"data":")" + data + R"(","status":)" +
                std::to_string(served.status) + R"(,"mime":)" + json_string(served.mime));
    g_free(data);
  }

  // Reads packets until `want` holds, answering every "A" of page `id`
  // from `site` (by the path after the page's prefix; unknown paths stay
  // unanswered) and keeping everything else in `seen`.
  std::optional<WebviewPacket> serve_until(std::uint32_t id, const std::map<std::string, Served>& site,
                                           const std::function<bool(const WebviewPacket&)>& want,
                                           std::chrono::milliseconds wait = patience) {
    return child_->wait_for(
        [&](const WebviewPacket& p) {
          if (p.type == 'A' && p.id == id) {
            const auto request = boost::json::parse(p.payload).as_object();
            const std::string uri(request.at("uri").as_string());
            requested.push_back(uri);
            // The full address comes up, fragment included; the file is what precedes it.
            auto path = uri.substr(std::min(uri.size(), prefix(id).size()));
            path = path.substr(0, path.find('#'));
            if (auto found = site.find(path); found != site.end())
              answer(id, request.at("req").to_number<std::uint64_t>(), found->second);
            else
              pending.push_back(request.at("req").to_number<std::uint64_t>());
          } else {
            // Requests of other pages land here too, unanswered.
            seen.push_back(p);
          }
          // Tested last, so a request that ends the wait has already been answered or put in
          // `pending`.
          return want(p);
        },
        wait);
  }

  // Loads index.html from `site` and waits for the load to finish.
  void load_site(std::uint32_t id, const std::map<std::string, Served>& site) {
    command(id, "load", R"("url":)" + json_string(prefix(id) + "index.html"));
    auto done = serve_until(id, site, [&](const WebviewPacket& p) {
      return p.type == 'L' && p.id == id && p.payload == "finished";
    });
    ASSERT_TRUE(done) << "the page did not finish loading; " << child_->stderr_text();
  }

  // Incremented before use, so the first evaluation gets 101, above the tokens that tests write by
  // hand.
  std::uint32_t eval_token_ = 100;
  // Evaluates in the isolated world and hands back the "J" answer.
  boost::json::object eval(std::uint32_t id, const std::string& script) {
    const std::uint32_t token = ++eval_token_;
    command(id, "eval", R"("token":)" + std::to_string(token) + R"(,"script":)" + json_string(script));
    auto answer = child_->wait_for(
        [&](const WebviewPacket& p) {
          return p.type == 'J' && p.id == id && boost::json::parse(p.payload).as_object().at("token") == token;
        },
        patience);
    // ASSERT_TRUE can't be used in a function that returns a value, so a timeout is recorded as a
    // failure and an empty object goes back.
    if (!answer) {
      ADD_FAILURE() << "no answer to " << script;
      return {};
    }
    return boost::json::parse(answer->payload).as_object();
  }
  // A thrown error, a timeout and a value that isn't a string all give the same marker text, so a
  // comparison with the expected text fails visibly.
  std::string eval_text(std::uint32_t id, const std::string& script) {
    auto answer = eval(id, script);
    auto* value = answer.if_contains("value");
    return value && value->is_string() ? std::string(value->as_string()) : std::string("<no text>");
  }

  // These three grow over all serve_until calls of a test and are not cleared between loads.
  std::vector<WebviewPacket> seen;
  std::vector<std::string> requested;
  std::vector<std::uint64_t> pending;

private:
  std::unique_ptr<WebviewChild> child_;
};

// A page of one colour filling the view.
inline std::string coloured_page(const std::string& colour, const std::string& body = "") {
  return "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:" + colour +
         "}</style></head><body>" + body + "</body></html>";
}

}  // namespace tessarin::test
