#include "engine/dochost/queue_common.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/bytes/sha256.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

std::string new_queue_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::string text_hash(std::string_view text) { return bytes::sha256_hex(text); }

Error doc_error(const Error& e) { return Error::doc(e.message()); }

Result<void> check_hosted(const DocHost& host, std::string_view chat_id) {
  if (host.hosts_chat(chat_id)) return {};
  return fail("device " + host.device_id() + " does not host chat " + std::string(chat_id));
}

rt::Awaitable<Result<void>> publish_and_keep(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat) {
  auto publish = [host, chat] {
    host->publish_queue(*chat);
    return host->make_durable(*chat);
  };
  co_return co_await rt::run_blocking(std::move(publish));
}

}  // namespace tessarin::engine::dochost
