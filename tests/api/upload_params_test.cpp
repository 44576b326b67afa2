// The upload and attachment params as senders write them, in both forms,
// with the texts of their reading errors; and the commit's reply.
#include <gtest/gtest.h>

#include "api/uploads/upload_params.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api {
namespace {

using testing::read_outcome;

template <class T>
std::string read_as(std::string_view text) {
  return read_outcome([](json::Value v) { return json::read_parsed<T>(v); }, text);
}

TEST(UploadParams, ReadInBothFormsWithTheirErrors) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view params;
    std::string_view expected;
  };
  const Case cases[] = {
      {read_as<UploadChunkParams>, R"({"uploadId":"u","data":"QQ==","seq":3})",
       R"({"uploadId":"u","data":"QQ==","seq":3})"},
      {read_as<UploadChunkParams>, R"({"uploadId":"u","data":""})", R"({"uploadId":"u","data":""})"},
      {read_as<UploadChunkParams>, R"({"uploadId":"u","data":"x","seq":null})", R"({"uploadId":"u","data":"x"})"},
      {read_as<UploadChunkParams>, R"(["u","not base64 at all"])", R"({"uploadId":"u","data":"not base64 at all"})"},
      {read_as<UploadChunkParams>, R"(["u","x",7])", R"({"uploadId":"u","data":"x","seq":7})"},
      {read_as<UploadChunkParams>, R"({"uploadId":"u","data":"x","seq":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {read_as<UploadChunkParams>, R"({"uploadId":"u"})", "error: missing field `data`"},
      {read_as<UploadChunkParams>, R"({"data":"x"})", "error: missing field `uploadId`"},
      {read_as<UploadCommitParams>, R"({"uploadId":"u","fileName":"a b.png"})",
       R"({"uploadId":"u","fileName":"a b.png"})"},
      {read_as<UploadCommitParams>, R"({"uploadId":"u"})", "error: missing field `fileName`"},
      {read_as<ReadAttachmentChunkParams>, R"({"path":"/a"})", R"({"path":"/a","offset":0})"},
      {read_as<ReadAttachmentChunkParams>, R"(["pending://u/a.png",45000])",
       R"({"path":"pending://u/a.png","offset":45000})"},
      {read_as<ReadAttachmentChunkParams>, R"({"path":"/a","offset":null})",
       "error: invalid type: null, expected u64"},
      {read_as<ReadAttachmentChunkParams>, R"({"path":"/a","offset":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.params), c.expected) << c.params;
  EXPECT_EQ(testing::reply_text(UploadCommitReply{"/s/u-a.png"}), R"({"path":"/s/u-a.png"})");
}

}  // namespace
}  // namespace tessarin::api
