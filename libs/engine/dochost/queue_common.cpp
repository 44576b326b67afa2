#include "engine/dochost/queue_common.hpp"

#include <openssl/evp.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/runtime/blocking.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

std::string new_queue_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::string text_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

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
