// A git host on loopback for tests: git's own `git http-backend` (smart
// HTTP, as a CGI program) behind FakeHttpServer, serving the repositories
// below `root` as <base>/<folder name>. Given a login, it answers a request
// that does not carry it with 401 and a Basic challenge, as a host that
// wants credentials does. Given a cookie, every answer sets it.
//
// Header-only. The backend runs on the server's thread, one request at a
// time; the accessors are safe from any thread.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/base64.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::test {

struct GitLogin {
  std::string user;
  std::string password;
};

class GitHttpServer {
public:
  // `cookie`: a Set-Cookie header's value ("name=value; Path=/").
  explicit GitHttpServer(std::filesystem::path root, std::optional<GitLogin> login = std::nullopt,
                         std::string cookie = {})
      : root_(std::move(root)),
        login_(std::move(login)),
        cookie_(std::move(cookie)),
        server_([this](const FakeHttpServer::Seen& seen) { return answer(seen); }) {}

  std::string url(std::string_view repository) const { return server_.base() + "/" + std::string(repository); }
  // Requests turned away for want of the login.
  int challenges() const { return challenges_.load(); }
  // Requests answered.
  int requests() const { return requests_.load(); }

private:
  FakeHttpServer::Reply answer(const FakeHttpServer::Seen& seen) {
    ++requests_;
    auto reply = checked(seen);
    if (!cookie_.empty()) reply.headers.emplace_back("Set-Cookie", cookie_);
    return reply;
  }

  FakeHttpServer::Reply checked(const FakeHttpServer::Seen& seen) {
    if (login_) {
      auto expected = "Basic " + base64_of(login_->user + ":" + login_->password);
      if (seen.header("Authorization").value_or("") != expected) {
        ++challenges_;
        return {401, {{"WWW-Authenticate", "Basic realm=\"git\""}}, "login needed"};
      }
    }
    return backend(seen);
  }

  // One CGI run of git http-backend for the request.
  FakeHttpServer::Reply backend(const FakeHttpServer::Seen& seen) const {
    TempDir scratch;
    const auto in_file = scratch / "in";
    const auto out_file = scratch / "out";
    {
      std::ofstream in(in_file, std::ios::binary);
      in << seen.body;
    }
    auto query = seen.target.find('?');
    std::vector<std::string> env = {
        "GIT_PROJECT_ROOT=" + root_.string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "PATH=/usr/bin:/bin",
        "HOME=" + scratch.path().string(),
        "REQUEST_METHOD=" + seen.method,
        "PATH_INFO=" + seen.target.substr(0, query),
        "QUERY_STRING=" + (query == std::string::npos ? std::string() : seen.target.substr(query + 1)),
        "CONTENT_LENGTH=" + std::to_string(seen.body.size()),
        "REMOTE_ADDR=127.0.0.1",
    };
    if (auto type = seen.header("Content-Type")) env.push_back("CONTENT_TYPE=" + *type);
    if (auto encoding = seen.header("Content-Encoding")) env.push_back("HTTP_CONTENT_ENCODING=" + *encoding);
    if (auto protocol = seen.header("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + *protocol);
    if (login_) env.push_back("REMOTE_USER=" + login_->user);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "git", sub = "http-backend";
    char* argv[] = {program.data(), sub.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, "git", &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return {500, {}, "git http-backend did not start"};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return cgi_reply(read_file(out_file));
  }

  // A CGI program's output: its header lines ("Status: 404 Not Found" sets
  // the status), an empty line, the body.
  static FakeHttpServer::Reply cgi_reply(const std::string& out) {
    FakeHttpServer::Reply reply{200, {}, {}};
    std::size_t at = 0;
    for (;;) {
      auto end = out.find('\n', at);
      if (end == std::string::npos) return {500, {}, "git http-backend sent no header end"};
      auto line = out.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto name = line.substr(0, colon);
      auto start = line.find_first_not_of(' ', colon + 1);
      auto value = start == std::string::npos ? std::string() : line.substr(start);
      if (name == "Status") reply.status = std::stoi(value);
      else reply.headers.emplace_back(name, value);
    }
    reply.body = out.substr(at);
    return reply;
  }

  std::filesystem::path root_;
  std::optional<GitLogin> login_;
  const std::string cookie_;
  std::atomic<int> challenges_{0};
  std::atomic<int> requests_{0};
  FakeHttpServer server_;
};

}  // namespace tessarin::test
