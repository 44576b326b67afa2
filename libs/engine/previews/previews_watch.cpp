#include "engine/previews/previews_watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <random>
#include <system_error>

#include "base/json/codec.hpp"

namespace tessarin::engine::previews {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

bool same_components(std::string_view a, std::string_view b) {
  const std::filesystem::path x{std::string(a)};
  const std::filesystem::path y{std::string(b)};
  auto i = x.begin();
  auto j = y.begin();
  // Empty components (a trailing or doubled separator) do not count.
  auto skip = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip(i, x);
    skip(j, y);
    if (i == x.end() || j == y.end()) return i == x.end() && j == y.end();
    if (*i != *j) return false;
    ++i;
    ++j;
  }
}

class PreviewsWatch final : public rpc::ReplyStream {
public:
  PreviewsWatch(std::string chat_id, rt::WatchReceiver<PreviewSnapshot> catalog,
                rt::WatchReceiver<workspace::ChatList> chats, std::string this_device)
      : chat_id_(std::move(chat_id)),
        catalog_(std::move(catalog)),
        chats_(std::move(chats)),
        this_device_(std::move(this_device)),
        random_(std::random_device{}()) {}

  rt::Awaitable<rpc::StreamStep> next() override {
    if (finished_) co_return std::optional<json::Value>{};
    if (sent_) {
      // Either source wakes the stream; the first one looked at is chosen
      // at random so that a busy source does not starve the other.
      if (!catalog_.ready_now() && !chats_.ready_now()) {
        if (random_() & 1) co_await (catalog_.wait_ready() || chats_.wait_ready());
        else co_await (chats_.wait_ready() || catalog_.wait_ready());
      }
      const bool ended = (catalog_.is_closed() && !catalog_.has_changed()) ||
                         (chats_.is_closed() && !chats_.has_changed());
      if (ended) {
        finished_ = true;
        co_return std::optional<json::Value>{};
      }
    }
    sent_ = true;
    const auto snapshot = catalog_.get();
    const auto list = chats_.get();
    std::string device;
    std::optional<std::string> folder;
    if (list)
      for (const auto& chat : *list)
        if (chat.id == chat_id_) {
          device = chat.device_id;
          folder = chat.cwd;
          break;
        }
    co_return std::optional<json::Value>(json::to_value(previews_item(snapshot, this_device_, device, folder)));
  }

private:
  std::string chat_id_;
  rt::WatchReceiver<PreviewSnapshot> catalog_;
  rt::WatchReceiver<workspace::ChatList> chats_;
  std::string this_device_;
  std::minstd_rand random_;
  bool sent_ = false;
  bool finished_ = false;
};

}  // namespace

bool preview_matches(std::string_view key, const std::optional<std::string>& folder, std::string_view entry_key,
                     std::string_view entry_folder) {
  if (entry_key != key || !folder) return false;
  if (*folder == entry_folder) return true;
  return same_components(*folder, entry_folder);
}

PreviewsItem previews_item(const PreviewSnapshot& snapshot, std::string_view this_device,
                           std::string_view chat_device, std::optional<std::string> chat_folder) {
  PreviewsItem item;
  item.proxy_port = snapshot.proxy_port;
  item.error = snapshot.error;
  item.remote = chat_device != this_device;
  if (!item.remote && chat_folder) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(*chat_folder), ec);
    if (!ec) chat_folder = canonical.native();
  }
  if (chat_folder) {
    auto name = std::filesystem::path(*chat_folder).filename();
    if (name.empty()) name = std::filesystem::path(*chat_folder).parent_path().filename();
    if (!name.empty()) item.project_name = name.native();
  }
  for (const auto& service : snapshot.services)
    if (preview_matches(chat_device, chat_folder, service.device_id, service.project_cwd))
      item.services.push_back(service);
  return item;
}

rpc::ReplyStreamPtr make_previews_watch(std::string chat_id, rt::WatchReceiver<PreviewSnapshot> catalog,
                                        rt::WatchReceiver<workspace::ChatList> chats, std::string this_device) {
  return std::make_unique<PreviewsWatch>(std::move(chat_id), std::move(catalog), std::move(chats),
                                         std::move(this_device));
}

}  // namespace tessarin::engine::previews
