// Agent sign-ins and usage probes through the real engine over its
// WebSocket, against a provider fake on loopback: Claude Code loopback
// sign-ins against a fake that answers at once, timed from the browser's
// callback GET to the 302 (the code exchanged, the profile read, the login
// saved and made live before the tab shows success); then a forced usage
// batch of 60 saved logins against a fake answering each after 200 ms.
//
//   signin_bench [--signins=100] [ENGINE_PROGRAM]
//
// Last line: {"signins":…,"callback_p50_ms":…,"callback_p99_ms":…,"logins":60,"batch_ms":…,"batch_ratio":…}
// Targets: callback_p99_ms at most 30, batch_ratio (batch_ms / 200) at most 1.3.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
namespace accounts = tessarin::engine::agent_accounts;
namespace asio = boost::asio;
using asio::ip::tcp;
using tessarin::proto::HarnessKind;

constexpr int batch_logins = 60;
constexpr auto usage_delay = std::chrono::milliseconds(200);

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The provider: a thread per connection, so that slow usage answers overlap
// as a real provider's do. Token and profile answer at once.
class Provider {
public:
  Provider() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Provider() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
  void serve() {
    std::vector<std::thread> connections;
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) break;
      connections.emplace_back([socket] { handle(*socket); });
    }
    for (auto& t : connections) t.join();
  }
  static void handle(tcp::socket& socket) {
    std::string head;
    boost::system::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    const auto length_at = head.find("Content-Length: ");
    if (length_at != std::string::npos) {
      const auto length = std::stoul(head.substr(length_at + 16));
      const auto have = head.size() - (head.find("\r\n\r\n") + 4);
      if (length > have) {
        std::string rest(length - have, '\0');
        asio::read(socket, asio::buffer(rest), ec);
      }
    }
    std::string reply;
    if (head.starts_with("POST /v1/oauth/token")) {
      reply = answer(R"({"access_token":"sk-ant-oat-bench","refresh_token":"sk-ant-ort-bench","expires_in":3600})");
    } else if (head.starts_with("GET /api/oauth/profile")) {
      reply = answer(R"({"account":{"uuid":"uuid-bench","email_address":"bench@x.io"},"organization":{"name":"Bench"}})");
    } else if (head.starts_with("GET /api/oauth/usage")) {
      std::this_thread::sleep_for(usage_delay);
      reply = answer(R"({"five_hour":{"utilization":20,"resets_at":"2099-01-01T00:00:00Z"},"seven_day":{"utilization":5}})");
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    asio::write(socket, asio::buffer(reply), ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string query_value(const std::string& url, std::string_view name) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) die("bad sign-in URL: " + url);
  for (auto p : parsed->params())
    if (p.key == name) return std::string(p.value);
  die("no " + std::string(name) + " in " + url);
}

int json_port(const std::string& reply) {
  const auto at = reply.find("\"callbackPort\":");
  if (at == std::string::npos) die("StartAgentLogin: " + reply);
  return std::stoi(reply.substr(at + 15));
}

std::string json_text(const std::string& reply, std::string_view key) {
  const auto at = reply.find("\"" + std::string(key) + "\":\"");
  if (at == std::string::npos) die("no " + std::string(key) + " in " + reply);
  const auto from = at + key.size() + 4;
  return reply.substr(from, reply.find('"', from) - from);
}

// The browser's callback GET up to the end of the listener's answer head.
double callback_ms(int port, const std::string& state) {
  asio::io_context io;
  tcp::socket socket(io);
  const auto started = Clock::now();
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  const std::string request = "GET /callback?code=bench-code&state=" + state + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string head;
  boost::system::error_code ec;
  asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!head.starts_with("HTTP/1.1 302 Found")) die("callback answered: " + head);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const long signins = std::max(10L, flag(argc, argv, "--signins", 100));
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto folder = tessarin::bench::temp_folder("signin-bench");
  const auto data = folder / "home" / ".tessarin";
  for (int n = 0; n < batch_logins; ++n) {
    const auto key = "uuid-saved-" + std::to_string(n);
    accounts::Slot slot{.id = accounts::slot_id(HarnessKind::ClaudeCode, key),
                        .harness = HarnessKind::ClaudeCode,
                        .account_key = key,
                        .profile = {.email = key + "@x.io", .display_name = {}, .organization = {}, .plan = {},
                                    .auth_kind = accounts::AuthKind::OAuth},
                        .credentials = *tessarin::json::parse(R"({"claudeAiOauth":{"accessToken":"sk-ant-oat-)" + key +
                                                              R"(","refreshToken":"r","expiresAt":4102444800000}})"),
                        .saved_at = 1};
    if (auto saved = accounts::save_slot(data, slot); !saved) die(saved.error().message());
  }

  Provider provider;
  std::vector<double> callbacks;
  double batch_ms = 0;
  {
    Engine engine(program, folder, {{"TESSARIN_AGENT_PROVIDER_BASE", provider.base()}});
    std::uint64_t id = 1;
    auto connected = engine.connect(id);
    auto& client = *connected;
    for (long i = 0; i < signins; ++i) {
      const auto started = client.call(id++, "StartAgentLogin", R"({"harness":"claude-code"})");
      const auto port = json_port(started);
      const auto state = query_value(json_text(started, "url"), "state");
      callbacks.push_back(callback_ms(port, state));
      const auto polled = client.call(id++, "PollAgentLogin", R"({"loginId":")" + json_text(started, "loginId") + R"("})");
      if (polled != R"({"status":"done"})") die("PollAgentLogin: " + polled);
    }
    const auto before = Clock::now();
    const auto listed = client.call(id++, "ListAgentAccounts", R"({"forceUsage":true})", std::chrono::seconds(60));
    batch_ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    if (listed.find("\"usageWindows\":[{\"label\":\"Session\"") == std::string::npos)
      die("no usage in the forced list: " + listed.substr(0, 400));
    client.send(id++, "StopEngine", "null");
    engine.wait_stopped();
  }
  std::filesystem::remove_all(folder);
  std::printf("{\"signins\":%ld,\"callback_p50_ms\":%.2f,\"callback_p99_ms\":%.2f,\"logins\":%d,\"batch_ms\":%.1f,"
              "\"batch_ratio\":%.3f}\n",
              signins, percentile(callbacks, 0.5), percentile(callbacks, 0.99), batch_logins, batch_ms,
              batch_ms / static_cast<double>(usage_delay.count()));
  return 0;
}
