// A text parsed in pieces must give exactly what parsing it whole gives,
// wherever the pieces are cut: values, refusals and error positions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"

namespace tessarin::json {
namespace {

struct Pair {
  std::string name;
  std::int64_t size = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};
TESSARIN_JSON_RECORD(Pair, "Pair", (name, "name", required), (size, "size", required))

Result<Value> parse_in_pieces(std::string_view text, std::vector<std::size_t> cuts) {
  ChunkedParser parser;
  std::size_t from = 0;
  cuts.push_back(text.size());
  for (std::size_t cut : cuts) {
    if (auto fed = parser.feed(text.substr(from, cut - from)); !fed) return fail(std::move(fed.error()));
    from = cut;
  }
  return parser.finish();
}

const char* const texts[] = {
    R"({"a":[1,2.5,-0,"x\u00e9\n",true,null],"b":{"c":"longer string with \"escapes\""}})",
    " \n [ 12345678901234567890 , 1e3 ]\r\n ",
    R"("a lone string")",
    "42",
    // Refused, each at its own place:
    "",
    "[1,2",
    "{\"a\":1,}",
    "[1] x",
    "[1]\n\n  [2]",
    "{\"k\":1e400}",
    "[\"bad \\q escape\"]",
    "{\"a\":1,\"a\":2}",  // repeated keys are the record reader's business
};

TEST(ChunkedParse, EveryCutGivesWhatTheWholeTextGives) {
  for (std::string_view text : texts) {
    auto whole = parse(text);
    for (std::size_t a = 0; a <= text.size(); ++a)
      for (std::size_t b = a; b <= text.size(); b += 3) {
        auto pieces = parse_in_pieces(text, {a, b});
        ASSERT_EQ(pieces.has_value(), whole.has_value()) << text << " cut " << a << "," << b;
        if (whole) EXPECT_EQ(*pieces, *whole) << text;
        else EXPECT_EQ(pieces.error().message(), whole.error().message()) << text << " cut " << a << "," << b;
      }
  }
}

TEST(ChunkedParse, OneByteAtATimeAndDepthLimit) {
  std::string deep(max_depth + 1, '[');
  deep += std::string(max_depth + 1, ']');
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < deep.size(); ++i) every.push_back(i);
  auto refused = parse_in_pieces(deep, every);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), parse(deep).error().message());

  ChunkedParser parser;
  ASSERT_TRUE(parser.feed("[1"));
  ASSERT_FALSE(parser.feed("]]"));
  EXPECT_FALSE(parser.feed(" "));  // a failed parser stays failed
  EXPECT_FALSE(parser.finish());
}

TEST(ChunkedParse, RecordsReadWithTheTextRules) {
  ChunkedParser ok;
  ASSERT_TRUE(ok.feed(R"({"name":"a",)"));
  ASSERT_TRUE(ok.feed(R"("size":3})"));
  auto pair = read<Pair>(std::move(ok));
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(*pair, (Pair{"a", 3}));

  const std::string twice = R"({"name":"a","size":3,"size":4})";
  ChunkedParser dup;
  ASSERT_TRUE(dup.feed(twice));
  auto refused = read<Pair>(std::move(dup));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), read<Pair>(std::string_view(twice)).error().message());
}

}  // namespace
}  // namespace tessarin::json
