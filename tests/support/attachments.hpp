// The window's side of attachments over the RPC: a small file uploaded in
// one chunk and committed, and a file read back whole by its path or its
// pending reference, as any caller reads it.
//
// Header-only; each call blocks on the client it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/base64.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::test {

// The stored path of `bytes` uploaded as `file_name`; empty when a step
// failed.
inline std::string upload_whole(RpcClient& client, std::uint64_t& id, std::string_view upload_id,
                                std::string_view file_name, std::string_view bytes) {
  const std::string upload = json::write(json::Value(upload_id));
  if (client.call(id++, "UploadChunk",
                  R"({"uploadId":)" + upload + R"(,"seq":0,"data":)" + json::write(json::Value(base64_of(bytes))) +
                      "}") != R"({"ok":true})")
    return {};
  auto committed = json::parse(client.call(
      id++, "UploadCommit", R"({"uploadId":)" + upload + R"(,"fileName":)" + json::write(json::Value(file_name)) + "}"));
  const auto* path = committed ? committed->find("path") : nullptr;
  return path ? std::string(path->as_string()) : std::string();
}

// The bytes of `path` read back in chunks, or the reply that refused the
// first chunk that failed (as `RpcClient::call` gives it, "err: ...").
inline std::string read_back(RpcClient& client, std::uint64_t& id, std::string_view path) {
  std::string bytes;
  for (std::uint64_t offset = 0;;) {
    const auto reply = client.call(id++, "ReadAttachmentChunk", R"({"path":)" + json::write(json::Value(path)) +
                                                                     R"(,"offset":)" + std::to_string(offset) + "}");
    auto chunk = json::parse(reply);
    if (!chunk || !chunk->find("data")) return reply;
    bytes += decode64(chunk->find("data")->as_string());
    offset = chunk->find("nextOffset")->as_uint();
    if (chunk->find("done")->as_bool()) return bytes;
  }
}

}  // namespace tessarin::test
