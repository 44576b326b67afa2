/*
 * Pins how call parameters are read from JSON, by reading a text and writing the record back. One
 * comparison thus covers accepted input, the normalised field order and the exact error text. The
 * three records differ in strictness: Envelope refuses unknown fields, while the other two ignore
 * them.
 */
#include "proto/call_params.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"

namespace {

using namespace tessarin::proto;
namespace json = tessarin::json;

// What reading `text` gives: the record written back, or the error text.
template <class T>
std::string outcome(std::string_view text) {
  // A failed read becomes a string with the prefix "error: ", so that good and bad input fit in
  // the same table.
  auto read = json::read<T>(text);
  return read ? json::write(*read) : "error: " + read.error().message();
}

struct Case {
  std::string_view text;
  std::string_view expected;
};

TEST(CallParams, Envelope) {
  // An array is read by position, so its length must be exactly 2. A payload of null counts as
  // present and is written back, whereas an absent payload is an error.
  const Case cases[] = {
      {R"({"targetDeviceId":"d1","payload":{"b":1,"a":[2]}})", R"({"targetDeviceId":"d1","payload":{"b":1,"a":[2]}})"},
      {R"({"payload":null,"targetDeviceId":"d1"})", R"({"targetDeviceId":"d1","payload":null})"},
      {R"(["d1",{"x":1}])", R"({"targetDeviceId":"d1","payload":{"x":1}})"},
      {R"({"targetDeviceId":"d1"})", "error: missing field `payload`"},
      {R"({"payload":1})", "error: missing field `targetDeviceId`"},
      {R"({"targetDeviceId":"d1","payload":1,"chatId":"c"})",
       "error: unknown field `chatId`, expected `targetDeviceId` or `payload`"},
      {R"({"targetDeviceId":"a","payload":1,"targetDeviceId":"b"})", "error: duplicate field `targetDeviceId`"},
      {R"(["d1"])", "error: invalid length 1, expected struct Envelope with 2 elements"},
      {R"(["d1",1,2])", "error: invalid length 3, expected fewer elements in array"},
      {R"("d1")", "error: invalid type: string \"d1\", expected struct Envelope"},
      {R"({"targetDeviceId":5,"payload":1})", "error: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Envelope>(c.text), c.expected) << c.text;
}

TEST(CallParams, CheckoutDiff) {
  // An absent mode becomes an empty string and is still written, but a null mode is refused. The
  // optional fields work the other way: null equals absent, and neither is written. The error
  // texts name the struct P, and the one-element array is reported with length 2.
  const Case cases[] = {
      {R"({"cwd":"/r"})", R"({"cwd":"/r","mode":""})"},
      {R"({"commitSha":"abc","chatId":"c","baseRef":"main","mode":"branch","cwd":"/r","other":[1]})",
       R"({"cwd":"/r","mode":"branch","baseRef":"main","chatId":"c","commitSha":"abc"})"},
      {R"({"cwd":"/r","baseRef":null,"chatId":null})", R"({"cwd":"/r","mode":""})"},
      {R"(["/r","turn",null,"c",null])", R"({"cwd":"/r","mode":"turn","chatId":"c"})"},
      {R"({"mode":"branch"})", "error: missing field `cwd`"},
      {R"({"cwd":"/r","mode":null})", "error: invalid type: null, expected a string"},
      {R"({"cwd":"/r","cwd":"/s"})", "error: duplicate field `cwd`"},
      {R"(["/r"])", "error: invalid length 2, expected struct P with 5 elements"},
      {"5", "error: invalid type: integer `5`, expected struct P"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<GetCheckoutDiffParams>(c.text), c.expected) << c.text;
}

TEST(CallParams, CloudBranchesRepo) {
  // Here the unknown key "private" is dropped without an error, and a null defaultBranch
  // disappears from the output.
  const Case cases[] = {
      {R"({"repo":"o/n"})", R"({"repo":"o/n"})"},
      {R"({"defaultBranch":"main","repo":"o/n","private":true})", R"({"repo":"o/n","defaultBranch":"main"})"},
      {R"({"repo":"o/n","defaultBranch":null})", R"({"repo":"o/n"})"},
      {R"({"defaultBranch":"main"})", "error: missing field `repo`"},
      {R"({"repo":1})", "error: invalid type: integer `1`, expected a string"},
      {"[]", "error: invalid length 0, expected struct ListCloudBranchesRepo with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ListCloudBranchesRepo>(c.text), c.expected) << c.text;
}

}  // namespace
