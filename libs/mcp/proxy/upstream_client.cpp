#include "mcp/proxy/upstream_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "harness/process/command.hpp"

namespace tessarin::mcp {

namespace asio = boost::asio;

struct UpstreamClient::Link {
  std::string name;
  asio::posix::stream_descriptor in;   // the child's standard input
  asio::posix::stream_descriptor out;  // its standard output
  rt::AsyncMutex write_lock;
  std::mutex mutex;
  std::map<std::uint64_t, rt::OneshotSender<json::Value>> pending;
  bool ended = false;
  std::atomic<std::uint64_t> next_id{1};

  Link(const rt::Executor& executor, std::string n, int in_fd, int out_fd)
      : name(std::move(n)), in(executor, in_fd), out(executor, out_fd) {}

  rt::Awaitable<bool> write_line(std::string line) {
    line += '\n';
    auto guard = co_await write_lock.lock();
    boost::system::error_code ec;
    co_await asio::async_write(in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  void end() {
    std::map<std::uint64_t, rt::OneshotSender<json::Value>> left;
    {
      std::lock_guard lock(mutex);
      ended = true;
      left.swap(pending);
    }
    left.clear();  // a dropped sender closes its waiter's slot
  }
};

namespace {

rt::Awaitable<void> read_answers(std::shared_ptr<UpstreamClient::Link> link) {
  asio::streambuf buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await asio::async_read_until(link->out, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
    std::string line;
    if (ec) {
      // A last line without its line feed still counts.
      line.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      buffer.consume(buffer.size());
    } else {
      line.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<long>(n));
      buffer.consume(n);
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (!line.empty() && text::is_valid_utf8(line)) {
      auto message = json::parse(line);
      if (message && message->is_object()) {
        const json::Value* id = message->find("id");
        if (message->find("method")) {
          if (id) {
            json::Object error;
            error.set("code", json::Value(std::int64_t{-32601}));
            error.set("message", json::Value("not supported"));
            json::Object answer;
            answer.set("jsonrpc", json::Value("2.0"));
            answer.set("id", *id);
            answer.set("error", json::Value(std::move(error)));
            (void)co_await link->write_line(json::write(json::Value(std::move(answer))));
          }
        } else if (id && id->kind() == json::Kind::UInt) {
          rt::OneshotSender<json::Value> waiter;
          bool found = false;
          {
            std::lock_guard lock(link->mutex);
            if (auto it = link->pending.find(id->as_uint()); it != link->pending.end()) {
              waiter = std::move(it->second);
              link->pending.erase(it);
              found = true;
            }
          }
          if (found) (void)waiter.send(std::move(*message));
        }
      }
    } else if (!line.empty()) {
      break;  // not UTF-8: the stream is not the server's any more
    }
    if (ec) break;
  }
  link->end();
}

json::Value initialize_params() {
  json::Object info;
  info.set("name", json::Value("tessarin"));
  info.set("version", json::Value(version));
  json::Object params;
  params.set("protocolVersion", json::Value("2025-06-18"));
  params.set("capabilities", json::Value(json::Object{}));
  params.set("clientInfo", json::Value(std::move(info)));
  return json::Value(std::move(params));
}

}  // namespace

rt::Awaitable<Result<std::shared_ptr<UpstreamClient>>> UpstreamClient::start(UpstreamServer server,
                                                                            env::Environment env,
                                                                            const rt::Clock& clock) {
  // Through the harness's process layer: the server gets only its standard
  // streams, none of the bridge's secrets, and goes when the bridge goes,
  // however the bridge ends.
  harness::process::Command command(server.command, std::move(env));
  command.args = server.args;
  for (const auto& [k, v] : server.env) command.set_env(k, v);
  command.stdin_mode = harness::process::Stdio::pipe;
  command.stdout_mode = harness::process::Stdio::pipe;
  command.stderr_mode = harness::process::Stdio::null;
  command.kill_on_drop = true;
  auto spawned = harness::process::spawn(command);
  if (!spawned) {
    const auto code = spawned.error().code();
    co_return fail(server.name + " didn't start (" + server.command + ")" + (code ? ": " + code.message() : ""));
  }
  const int in_fd = spawned->stdin_pipe.release();
  const int out_fd = spawned->stdout_pipe.release();
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<UpstreamClient> client(new UpstreamClient(clock));
  client->name_ = server.name;
  client->child_.emplace(std::move(*spawned));
  client->link_ = std::make_shared<Link>(executor, server.name, in_fd, out_fd);
  (void)rt::spawn(executor, read_answers(client->link_));

  auto initialized = co_await client->request("initialize", initialize_params(), std::chrono::seconds{90});
  if (!initialized) co_return fail(std::move(initialized.error()));
  json::Object note;
  note.set("jsonrpc", json::Value("2.0"));
  note.set("method", json::Value("notifications/initialized"));
  note.set("params", json::Value(json::Object{}));
  (void)co_await client->link_->write_line(json::write(json::Value(std::move(note))));
  std::optional<std::string> cursor;
  for (int page = 0; page < 20; ++page) {
    json::Object params;
    if (cursor) params.set("cursor", json::Value(*cursor));
    auto listed = co_await client->request("tools/list", json::Value(std::move(params)), std::chrono::seconds{90});
    if (!listed) co_return fail(std::move(listed.error()));
    if (const json::Value* tools = listed->find("tools"); tools && tools->is_array())
      for (const json::Value& tool : tools->as_array()) client->tools_.push_back(tool);
    const json::Value* next = listed->find("nextCursor");
    if (!next || !next->is_string()) break;
    cursor = next->as_string();
  }
  co_return client;
}

UpstreamClient::~UpstreamClient() {
  if (child_) {
    (void)child_->kill();
    (void)child_->wait_blocking();
  }
  if (link_) {
    boost::system::error_code ec;
    link_->in.close(ec);
  }
}

rt::Awaitable<Result<json::Value>> UpstreamClient::request(std::string method, json::Value params,
                                                           std::chrono::seconds deadline) {
  auto link = link_;
  const std::uint64_t id = link->next_id.fetch_add(1);
  auto [sender, receiver] = rt::oneshot<json::Value>();
  {
    std::lock_guard lock(link->mutex);
    if (link->ended) co_return fail(name_ + " stopped");
    link->pending.emplace(id, std::move(sender));
  }
  json::Object message;
  message.set("jsonrpc", json::Value("2.0"));
  message.set("id", json::Value(id));
  message.set("method", json::Value(method));
  message.set("params", std::move(params));
  if (!co_await link->write_line(json::write(json::Value(std::move(message))))) {
    std::lock_guard lock(link->mutex);
    link->pending.erase(id);
    co_return fail(name_ + " stopped");
  }
  auto answer = co_await rt::with_timeout(*clock_, deadline, receiver.recv());
  if (!answer) {
    std::lock_guard lock(link->mutex);
    link->pending.erase(id);
    co_return fail(name_ + " didn't answer " + method);
  }
  if (!*answer) co_return fail(name_ + " stopped");
  const json::Value& reply = **answer;
  if (const json::Value* error = reply.find("error")) {
    const json::Value* text = error->is_object() ? error->find("message") : nullptr;
    co_return fail(name_ + ": " + (text && text->is_string() ? text->as_string() : std::string("error")));
  }
  const json::Value* result = reply.find("result");
  co_return result ? *result : json::Value();
}

}  // namespace tessarin::mcp
