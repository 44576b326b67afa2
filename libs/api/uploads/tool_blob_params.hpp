// `FetchToolBlob`: a tool output kept apart from the transcript, read back
// from the sync service by its reference ("{chat}/{part}" as the tool part's
// `outputRef` or `diffRef` names it).
#pragma once

#include <string>

#include "base/json/record.hpp"

namespace tessarin::api {

struct FetchToolBlobParams {
  std::string blob_ref;
};
TESSARIN_JSON_RECORD(FetchToolBlobParams, "FetchToolBlobParams", (blob_ref, "blobRef", required));

struct FetchToolBlobReply {
  std::string text;
};
TESSARIN_JSON_RECORD(FetchToolBlobReply, "FetchToolBlobReply", (text, "text", required));

}  // namespace tessarin::api
