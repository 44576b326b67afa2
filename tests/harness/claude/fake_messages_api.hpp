// A small stand-in for the Messages API on loopback, so that the real Claude
// Code program can run a turn offline (ANTHROPIC_BASE_URL points here).
// Streamed requests take the next scripted reply when the test pushed one:
// streamed text (optionally held after its first piece until `release()` or
// until the client hangs up), or an error status with its JSON body and
// headers, or a call of a tool (served only to a request that lists it).
// Without a script they get server-sent events: a tool call reading the file
// the prompt names ("read <path>"), and once its result comes back, or for
// any other prompt, a short text. Other requests get a plain JSON
// message, and unknown paths a 404.
//
// Serves on its own thread, one thread per connection; start and stop from
// the test's thread. Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessarin::harness::claude::testing {

class FakeMessagesApi {
public:
  struct Reply {
    int status = 200;
    // 200: the streamed text pieces.
    std::vector<std::string> text;
    // 200: stop after the first piece until release() or the client hangs up.
    bool hold = false;
    // Any other status: the error's type and message.
    std::string error_type;
    std::string error_message;
    std::vector<std::pair<std::string, std::string>> headers;
    // 200: a call of this tool with `tool_input` (JSON text) instead of text,
    // served only to a request that lists the tool; other requests pass it by.
    std::string tool_name;
    std::string tool_input = "{}";
  };
  static Reply text(std::vector<std::string> pieces) {
    Reply r;
    r.text = std::move(pieces);
    return r;
  }
  static Reply tool_use(std::string name, std::string input) {
    Reply r;
    r.tool_name = std::move(name);
    r.tool_input = std::move(input);
    return r;
  }
  static Reply held(std::vector<std::string> pieces) {
    Reply r = text(std::move(pieces));
    r.hold = true;
    return r;
  }
  static Reply error(int status, std::string type, std::string message,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply r;
    r.status = status;
    r.error_type = std::move(type);
    r.error_message = std::move(message);
    r.headers = std::move(headers);
    return r;
  }

  FakeMessagesApi();
  ~FakeMessagesApi();
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;

  std::string base_url() const;
  // "METHOD target" of every request served so far.
  std::vector<std::string> requests() const;
  // The bodies of the streamed message requests served so far.
  std::vector<std::string> bodies() const;
  // Queues the reply of the next streamed message request.
  void push(Reply reply);
  // Lets every held reply finish.
  void release();
  // Held replies whose client is still there.
  int holding() const;
  // Streamed message requests served so far.
  int streamed() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarin::harness::claude::testing
