/*
 * Runs a blocking HTTP server inside the test process. The constructor starts a thread that
 * accepts connections and gives each one its own thread in `Impl::serve`, which reads a request,
 * records it, picks a reply and writes it back. The free functions above `Impl` build the event
 * streams and read the request JSON. The test's calls and the connection threads meet in the
 * fields of `Impl` under `mu`, and `wake` tells held replies that the test has released them or
 * that the server is stopping.
 */
#include "fake_messages_api.hpp"

#include <condition_variable>
#include <deque>

#include <fmt/format.h>

#include <boost/asio/write.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::harness::claude::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The blank line ends the event. `serve_held` looks for both the "event: " prefix and that blank
// line to find its cut, so a change of this layout must be made there too.
std::string sse(std::string_view event, const std::string& data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, data);
}

// `json::write` supplies the quotes and escapes around the model, so the placeholder has none. The
// doubled braces are fmt's escape for literal ones.
std::string message_start(const std::string& model) {
  return sse("message_start",
             fmt::format(R"({{"type":"message_start","message":{{"id":"msg_fake","type":"message","role":"assistant","model":{},"content":[],"stop_reason":null,"stop_sequence":null,"usage":{{"input_tokens":12,"output_tokens":1}}}}}})",
                         json::write(json::Value(model))));
}

// `stop_reason` goes between the quotes unescaped, so it must be a plain word. The callers pass
// "end_turn" and "tool_use".
std::string message_end(std::string_view stop_reason) {
  return sse("message_delta",
             fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}","stop_sequence":null}},"usage":{{"output_tokens":7}}}})",
                         stop_reason)) +
         sse("message_stop", R"({"type":"message_stop"})");
}

// Pieces "Hello" and " there" give message_start, content_block_start, two deltas,
// content_block_stop, message_delta and message_stop. An empty list gives the same stream without
// deltas.
std::string text_stream(const std::string& model, const std::vector<std::string>& pieces) {
  std::string out = message_start(model);
  out += sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  for (const auto& p : pieces)
    out += sse("content_block_delta",
               fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":{}}}}})",
                           json::write(json::Value(p))));
  out += sse("content_block_stop", R"({"type":"content_block_stop","index":0})");
  return out + message_end("end_turn");
}

// `input` is already JSON text and is encoded once more as a JSON string, because partial_json
// carries text: {"a":1} goes out as "{\"a\":1}". The whole input travels in one delta, after a
// block that starts with an empty input object.
std::string tool_stream(const std::string& model, const std::string& name, const std::string& input) {
  std::string out = message_start(model);
  out += sse("content_block_start",
             fmt::format(R"({{"type":"content_block_start","index":0,"content_block":{{"type":"tool_use","id":"toolu_fake_1","name":{},"input":{{}}}}}})",
                         json::write(json::Value(name))));
  out += sse("content_block_delta",
             fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"input_json_delta","partial_json":{}}}}})",
                         json::write(json::Value(input))));
  out += sse("content_block_stop", R"({"type":"content_block_stop","index":0})");
  return out + message_end("tool_use");
}

std::string read_stream(const std::string& model, const std::string& path) {
  return tool_stream(model, "Read", json::write(json::Value(json::Object({{"file_path", path}}))));
}

// Whether the request's tool list names `name`.
bool lists_tool(const json::Value& body, const std::string& name) {
  // A missing or malformed list counts as not naming the tool, which leaves a scripted tool call
  // waiting in the queue.
  const json::Value* tools = body.find("tools");
  if (!tools || !tools->is_array()) return false;
  for (const auto& tool : tools->as_array())
    if (const json::Value* n = tool.find("name"); n && n->is_string() && n->as_string() == name) return true;
  return false;
}

// The prompt of the last user message ("read ..."), and whether it carries a
// tool result.
std::pair<std::string, bool> last_user(const json::Value& body) {
  const json::Value* messages = body.find("messages");
  if (!messages || !messages->is_array() || messages->as_array().empty()) return {"", false};
  // The program may put a system message after the user's.
  const json::Value* found = nullptr;
  // There is no early exit, so the last match wins: with roles user, assistant, user, system the
  // third message is found.
  for (const auto& m : messages->as_array())
    if (const json::Value* role = m.find("role"); role && role->is_string() && role->as_string() == "user") found = &m;
  if (!found) return {"", false};
  const json::Value& last = *found;
  const json::Value* content = last.find("content");
  if (!content) return {"", false};
  // Plain string content has no blocks and so cannot carry a tool result. It is returned whole;
  // `serve` tests for the "read " prefix itself.
  if (content->is_string()) return {content->as_string(), false};
  std::string text;
  bool tool_result = false;
  if (content->is_array())
    for (const auto& block : content->as_array()) {
      const json::Value* type = block.find("type");
      if (!type || !type->is_string()) continue;
      if (type->as_string() == "tool_result") tool_result = true;
      // The prompt, not the reminders the program adds beside it.
      if (type->as_string() == "text")
        if (const json::Value* t = block.find("text"); t && t->is_string() && t->as_string().starts_with("read "))
          text = t->as_string();
    }
  // `text` is empty when no block starts with "read ", and with several such blocks the last one
  // is kept.
  return {text, tool_result};
}

std::string reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 529: return "Overloaded";
    default: return "Error";
  }
}

}  // namespace

// `mu` guards the plain containers and counters below, which connection threads write and the test
// reads.
struct FakeMessagesApi::Impl {
  // Never run: the accepts, reads and writes here are synchronous, and the sockets just need a
  // context to belong to. It is declared before the acceptor so that it outlives it.
  asio::io_context io;
  // Port 0 lets the system choose a free port. This constructor also binds and listens, so
  // `base_url()` is valid and clients can connect before the accept thread has started.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  // Atomic because the accept loop reads it without taking `mu`.
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::string> bodies;
  // The socket is shared with its thread so that the destructor can shut it down while the thread
  // is blocked reading it. Entries stay here until the destructor, even after their connection has
  // ended.
  std::vector<std::pair<std::shared_ptr<tcp::socket>, std::thread>> connections;
  std::deque<Reply> script;
  std::condition_variable wake;
  // A count and not a flag: a held reply waits for it to differ from the value it saw at its
  // start, so one release frees every reply then waiting and has no effect on replies held later.
  std::uint64_t releases = 0;
  int holding = 0;
  int streamed = 0;

  // The client closed its end (a read would not block and gives no data).
  static bool client_gone(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    char byte = 0;
    socket.read_some(asio::buffer(&byte, 1), ec);
    // Would-block means the client is connected and silent. End of stream or another error means
    // it has gone. The result is taken before the next call overwrites `ec`.
    const bool gone = ec && ec != asio::error::would_block && ec != asio::error::try_again;
    // Back to blocking mode, or the later write of the remaining events could fail with
    // would-block instead of waiting.
    socket.non_blocking(false, ec);
    return gone;
  }

  // A streamed text written by hand, so that it can stop after its first
  // piece; the connection closes after it.
  void serve_held(tcp::socket& socket, const std::string& model, const std::vector<std::string>& pieces) {
    // There is no Content-Length, so the body ends where the connection closes.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    std::string whole = text_stream(model, pieces);
    // Everything up to the first piece's delta goes out at once.
    const auto first = whole.find("event: content_block_delta");
    // For pieces "a" and "b" the first part ends just after the blank line that follows the delta
    // for "a", and the rest begins with the event for "b". Without pieces there is no delta, so
    // the whole stream goes out now and nothing is left for later.
    const auto cut = first == std::string::npos ? whole.size() : whole.find("\n\n", first) + 2;
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(head + whole.substr(0, cut)), ec);
    if (ec) return;
    bool finish = false;
    {
      std::unique_lock lock(mu);
      // Read under the same lock that raises `holding`. A test that sees `holding()` reach 1 and
      // then calls `release()` is therefore sure to change the count after this value was taken.
      const auto started = releases;
      ++holding;
      for (;;) {
        if (stopping) break;
        if (releases != started) {
          finish = true;
          break;
        }
        // The socket is probed without `mu`, so that other connections and the test's calls are
        // not kept waiting for it.
        lock.unlock();
        const bool gone = client_gone(socket);
        lock.lock();
        if (gone) break;
        // The timeout is needed because a client hanging up does not signal `wake`. It also bounds
        // the delay when a release arrives while the lock was dropped for the probe; the next pass
        // sees the new count.
        wake.wait_for(lock, std::chrono::milliseconds(20));
      }
      --holding;
    }
    // The remaining events are sent after a release only. A stopping server or a departed client
    // leaves the stream cut short.
    if (finish) asio::write(socket, asio::buffer(whole.substr(cut)), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  // A scripted error status with its JSON body.
  static void fill_error(http::response<http::string_body>& res, const Reply& reply) {
    res.result(static_cast<unsigned>(reply.status));
    res.reason(reason_of(reply.status));
    res.set(http::field::content_type, "application/json");
    // Set after the content type, so a scripted header of the same name replaces it.
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = json::write(json::Value(json::Object(
        {{"type", json::Value("error")},
         {"error", json::Value(json::Object({{"type", json::Value(reply.error_type)},
                                             {"message", json::Value(reply.error_message)}}))}})));
  }

  void serve(tcp::socket& socket) {
    // Lives across requests because a read may take in bytes of the next request, which must still
    // be there on the next pass.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      // Also the normal way out: the client closed the connection, or the destructor shut the
      // socket down.
      if (ec) return;
      {
        std::lock_guard lock(mu);
        seen.push_back(std::string(req.method_string()) + " " + std::string(req.target()));
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      const std::string target(req.target());
      // The prefix match accepts a query string, as in "/v1/messages?x=1". It would also accept
      // "/v1/messages/count_tokens", which is why that path is excluded here and answered below.
      if (req.method() == http::verb::post && target.starts_with("/v1/messages") &&
          target.find("count_tokens") == std::string::npos) {
        auto body = json::parse(req.body());
        // A body that does not parse becomes a default value instead of an error reply.
        json::Value parsed = body ? std::move(*body) : json::Value();
        const json::Value* model = parsed.find("model");
        const std::string model_id = model && model->is_string() ? model->as_string() : "claude-fake";
        const json::Value* stream = parsed.find("stream");
        auto [text, tool_result] = last_user(parsed);
        std::optional<Reply> scripted;
        if (stream && stream->is_bool() && stream->as_bool()) {
          // One lock covers the count, the body and the script, so two requests at the same time
          // cannot take the same reply and `streamed()` keeps step with `bodies()`.
          std::lock_guard lock(mu);
          ++streamed;
          bodies.push_back(req.body());
          // Just the front reply is considered. With a "Bash" call queued before a text, a request
          // that does not list Bash gets the unscripted answer and both replies stay queued in
          // order.
          if (!script.empty() &&
              (script.front().tool_name.empty() || lists_tool(parsed, script.front().tool_name))) {
            scripted = std::move(script.front());
            script.pop_front();
          }
        }
        if (scripted && scripted->status == 200 && scripted->hold) {
          serve_held(socket, model_id, scripted->text);
          // The held reply has shut the socket down, so there is no next request to read.
          return;
        }
        if (scripted && scripted->status != 200) {
          fill_error(res, *scripted);
        } else if (scripted) {
          res.result(http::status::ok);
          res.set(http::field::content_type, "text/event-stream");
          for (const auto& [name, value] : scripted->headers) res.set(name, value);
          res.body() = scripted->tool_name.empty() ? text_stream(model_id, scripted->text)
                                                   : tool_stream(model_id, scripted->tool_name, scripted->tool_input);
        } else if (stream && stream->is_bool() && stream->as_bool()) {
          res.result(http::status::ok);
          res.set(http::field::content_type, "text/event-stream");
          // "read /tmp/a" becomes a Read call for "/tmp/a", the text from index 5 on. The
          // follow-up request may still contain that prompt, so without the `tool_result` check
          // the same call would be answered again and again.
          if (!tool_result && text.starts_with("read "))
            res.body() = read_stream(model_id, text.substr(5));
          else
            res.body() = text_stream(model_id, {"Hello", " from the fake API."});
        } else {
          res.result(http::status::ok);
          res.set(http::field::content_type, "application/json");
          res.body() = fmt::format(
              R"({{"id":"msg_plain","type":"message","role":"assistant","model":{},"content":[{{"type":"text","text":"Fake title"}}],"stop_reason":"end_turn","stop_sequence":null,"usage":{{"input_tokens":3,"output_tokens":2}}}})",
              json::write(json::Value(model_id)));
        }
      } else if (target.find("count_tokens") != std::string::npos) {
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"input_tokens":12})";
      } else {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"type":"error","error":{"type":"not_found_error","message":"not here"}})";
      }
      // Sets the Content-Length, by which a client on a kept-alive connection knows where the body
      // ends.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

// The thread uses a plain pointer to `Impl`. That holds because the destructor joins this thread
// and the connection threads before `impl_` is destroyed.
FakeMessagesApi::FakeMessagesApi() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      // The flag is checked after the accept, because the connection that ends the loop is the one
      // the destructor makes.
      if (ec || impl->stopping) return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      std::lock_guard lock(impl->mu);
      impl->connections.emplace_back(shared, std::thread([impl, shared] { impl->serve(*shared); }));
    }
  });
}

// The order matters: set the flag, wake the held replies, end the accept loop, and after that
// close the connections. Once the accept thread is joined, no connection can be added to the list.
FakeMessagesApi::~FakeMessagesApi() {
  {
    // Taken although the flag is atomic, so that a held reply cannot check the flag, miss the
    // change and then miss the notification as well.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  boost::system::error_code ec;
  // Wakes the accept with a connection of our own.
  tcp::socket poke(impl_->io);
  // Needs the acceptor still open for its endpoint, so the acceptor is closed after the join.
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::pair<std::shared_ptr<tcp::socket>, std::thread>> connections;
  {
    std::lock_guard lock(impl_->mu);
    // Moved out so that the joins below run without `mu`. A connection thread may need `mu` to
    // finish, and joining it with the lock held would deadlock.
    connections.swap(impl_->connections);
  }
  for (auto& [socket, thread] : connections) {
    // Makes a blocked read return so that the thread can end. An error from a socket that is
    // already shut down is ignored.
    socket->shutdown(tcp::socket::shutdown_both, ec);
    thread.join();
  }
}

std::string FakeMessagesApi::base_url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->acceptor.local_endpoint().port());
}

std::vector<std::string> FakeMessagesApi::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<std::string> FakeMessagesApi::bodies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodies;
}

void FakeMessagesApi::push(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void FakeMessagesApi::release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->wake.notify_all();
}

int FakeMessagesApi::holding() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holding;
}

int FakeMessagesApi::streamed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streamed;
}

}  // namespace tessarin::harness::claude::testing
