// Tool sidecars: tool outputs and diffs kept apart from the transcript (the
// tool part names them by `outputRef` / `diffRef`, "{chat}/{part}"), put on
// the sync service's blob route by the device that has them and read back
// by `FetchToolBlob` on any device.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.hpp"
#include "rpc/device_room/access_token.hpp"

namespace tessarin::engine::chat_rooms {

// "{namespace}/{name}": namespace 1 to 128 of A-Z a-z 0-9 "-" "_", name 1
// to 200 of those and "." ":" "#" "~".
bool valid_blob_ref(std::string_view ref);

// "{base}/blob/{namespace}/{name}", each a path segment whatever it holds:
// percent-encoded, and "." or ".." escaped as well.
std::string blob_url(std::string_view base, std::string_view ns, std::string_view name);

struct SidecarClient {
  std::string base_url;  // empty: no sync service
  std::shared_ptr<rpc::device_room::AccessTokenSource> tokens;
  http::Client* http = nullptr;

  // Best effort: a refusal or failure is logged and dropped.
  rt::Awaitable<void> upload(std::string chat_id, std::string sidecar_id, std::string text) const;
  // The same, answering whether the service stored it (a 2xx answer); a
  // refusal or failure is logged and returned.
  rt::Awaitable<Result<void>> store(std::string chat_id, std::string sidecar_id, std::string text,
                                    std::string content_type) const;
  // The blob's text, or the error `FetchToolBlob` answers.
  rt::Awaitable<Result<std::string>> fetch(std::string blob_ref) const;
};

}  // namespace tessarin::engine::chat_rooms
