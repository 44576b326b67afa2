// One request in flight: its libcurl easy handle, set up from the Request,
// and what its callbacks gather (head, body, the first failure a callback
// met, whether the connection stands, when data last came).
//
// Built by the requesting task; once the client has added it, only the
// client's strand touches it, except connected() and last_activity(), which
// any thread may read. The client holds it while libcurl does; the easy
// handle is freed with it, out of the multi handle by then.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http/request.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"

namespace tessarin::http {

class Transfer {
public:
  // Opens a socket for libcurl (family, type, protocol), registered with the
  // client's reactor; CURL_SOCKET_BAD when it cannot.
  using SocketOpener = std::function<curl_socket_t(int, int, int)>;

  static Result<std::shared_ptr<Transfer>> create(Request request, const rt::Clock& clock, bool allow_loopback_http,
                                                  SocketOpener opener);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const noexcept { return easy_; }
  // libcurl's verdict turned into the request's outcome.
  Result<Response> finish(CURLcode code);

  bool connected() const noexcept { return connected_.load(); }
  rt::Instant last_activity() const noexcept { return rt::Instant(rt::Duration(last_activity_.load())); }

  // Where the outcome goes; set before the client adds the transfer.
  rt::OneshotSender<Result<Response>> reply;

private:
  Transfer(Request request, const rt::Clock& clock, bool allow_loopback_http, SocketOpener opener);
  Result<void> set_up();
  void touch();
  std::size_t on_header(std::string_view line);
  std::size_t on_body(std::string_view piece);
  std::size_t on_read(char* buffer, std::size_t size);
  curl_socket_t on_open_socket(const curl_sockaddr& address);

  static std::size_t header_thunk(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_thunk(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t read_thunk(char* data, std::size_t size, std::size_t count, void* self);
  static int prereq_thunk(void* self, char*, char*, int, int);
  static curl_socket_t open_socket_thunk(void* self, curlsocktype purpose, curl_sockaddr* address);

  Request request_;
  const rt::Clock& clock_;
  bool allow_loopback_http_;
  SocketOpener opener_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_text_{};
  std::optional<Error> failure_;
  std::vector<std::string> headers_;
  std::string body_;
  std::atomic<bool> connected_{false};
  std::atomic<rt::Duration::rep> last_activity_{0};
};

}  // namespace tessarin::http
