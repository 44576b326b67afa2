// The upload benchmark's baseline: the least a server must do with the
// same frames. A bare Beast WebSocket server on loopback, one connection,
// one thread, that answers each UploadChunk after decoding its base64 and
// writing the bytes at the chunk's place in the upload's file (starting
// write-back every 4 MiB, as the engine does), and each UploadCommit after
// flushing the file, renaming it into place and flushing the folder. It
// finds the few fields it needs by their text instead of reading the JSON,
// checks nothing and keeps nothing else.
//
// Runs on its own thread from construction until the client disconnects;
// the destructor joins it. For one benchmark at a time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/bytes/base64.hpp"

namespace tessarin::bench {

class BareUploadServer {
public:
  explicit BareUploadServer(std::filesystem::path folder)
      : folder_(std::move(folder)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    std::filesystem::create_directories(folder_ / "tmp");
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  BareUploadServer(const BareUploadServer&) = delete;
  BareUploadServer& operator=(const BareUploadServer&) = delete;
  ~BareUploadServer() {
    if (thread_.joinable()) thread_.join();
    for (auto& [id, file] : open_) ::close(file.fd);
  }

  std::uint16_t port() const { return port_; }

private:
  static constexpr std::uint64_t writeback_stretch = 4 * 1024 * 1024;

  struct Upload {
    int fd = -1;
    std::uint64_t stride = 0;  // the bytes of a whole chunk: the first chunk's
    std::uint64_t size = 0;
    std::uint64_t unflushed = 0;
  };

  // The text of a string field, or of a number, after `"key":`.
  static std::string_view field(std::string_view frame, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":";
    const auto at = frame.find(marker);
    if (at == std::string_view::npos) return {};
    auto rest = frame.substr(at + marker.size());
    if (!rest.empty() && rest[0] == '"') {
      rest.remove_prefix(1);
      return rest.substr(0, rest.find('"'));
    }
    return rest.substr(0, rest.find_first_of(",}"));
  }

  std::string chunk(std::string_view frame) {
    auto& upload = open_[std::string(field(frame, "uploadId"))];
    if (upload.fd < 0) {
      const auto path = folder_ / "tmp" / std::string(field(frame, "uploadId"));
      upload.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (!bytes::base64_decode_into(field(frame, "data"), decoded_)) return "{\"err\":\"not base64\"}";
    if (upload.stride == 0) upload.stride = decoded_.size();
    const auto seq = std::stoull(std::string(field(frame, "seq")));
    const auto offset = seq * upload.stride;
    if (::pwrite(upload.fd, decoded_.data(), decoded_.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(decoded_.size()))
      return "{\"err\":\"write failed\"}";
    upload.size = std::max<std::uint64_t>(upload.size, offset + decoded_.size());
    upload.unflushed += decoded_.size();
    if (upload.unflushed >= writeback_stretch) {
      ::sync_file_range(upload.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      upload.unflushed = 0;
    }
    return "{\"ok\":null}";
  }

  std::string commit(std::string_view frame) {
    const std::string id(field(frame, "uploadId"));
    auto it = open_.find(id);
    if (it == open_.end()) return "{\"err\":\"no such upload\"}";
    const auto target = folder_ / (id + "-" + std::string(field(frame, "fileName")));
    const bool ok = ::fdatasync(it->second.fd) == 0 &&
                    ::rename((folder_ / "tmp" / id).c_str(), target.c_str()) == 0;
    ::close(it->second.fd);
    open_.erase(it);
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!ok || !flushed) return "{\"err\":\"commit failed\"}";
    return "{\"ok\":{\"path\":\"" + target.string() + "\"}}";
  }

  void serve() {
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket);
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    boost::beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      ws.read(buffer, ec);
      if (ec) return;
      const std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
      const auto method = field(frame, "method");
      std::string answer = method == "UploadChunk"    ? chunk(frame)
                           : method == "UploadCommit" ? commit(frame)
                                                      : std::string("{\"err\":\"unknown method\"}");
      answer.insert(1, "\"id\":" + std::string(field(frame, "id")) + ",");
      ws.write(boost::asio::buffer(answer), ec);
      if (ec) return;
    }
  }

  std::filesystem::path folder_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::map<std::string, Upload> open_;
  std::string decoded_;
  std::thread thread_;
};

}  // namespace tessarin::bench
