#include "webview/command_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::webview {
namespace {

std::string record(std::string_view json, std::uint32_t length) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
  bytes.append(json);
  return bytes;
}
std::string record(std::string_view json) { return record(json, static_cast<std::uint32_t>(json.size())); }

struct Fed {
  std::vector<std::string> records;
  bool within = true;
};

Fed feed_in_chunks(CommandReader& reader, const std::string& stream, std::size_t chunk) {
  Fed fed;
  for (std::size_t at = 0; at < stream.size() && fed.within; at += chunk)
    fed.within = reader.feed(std::string_view(stream).substr(at, chunk),
                             [&](std::string_view r) { fed.records.emplace_back(r); });
  return fed;
}

TEST(CommandReader, RecordsComeOutWholeAndInOrderWhateverTheReadSizes) {
  const std::string stream = record(R"({"cmd":"a"})") + record("") + record(R"({"cmd":"b","x":"\u00e9"})");
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{5}, stream.size()}) {
    CommandReader reader(browser_record_limit);
    const Fed fed = feed_in_chunks(reader, stream, chunk);
    EXPECT_TRUE(fed.within);
    EXPECT_EQ(fed.records, (std::vector<std::string>{R"({"cmd":"a"})", "", R"({"cmd":"b","x":"\u00e9"})"}))
        << "reads of " << chunk;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(CommandReader, AnIncompleteRecordWaitsForItsLastByte) {
  CommandReader reader(browser_record_limit);
  const std::string whole = record(R"({"cmd":"wait"})");
  int seen = 0;
  EXPECT_TRUE(reader.feed(std::string_view(whole).substr(0, whole.size() - 1), [&](std::string_view) { ++seen; }));
  EXPECT_EQ(seen, 0);
  EXPECT_TRUE(reader.feed(std::string_view(whole).substr(whole.size() - 1), [&](std::string_view) { ++seen; }));
  EXPECT_EQ(seen, 1);
}

TEST(CommandReader, TheLimitIsTakenAndOneMoreEndsTheStream) {
  struct Case {
    std::uint32_t limit;
    std::uint32_t announced;
    bool within;
  };
  for (const Case c : {Case{browser_record_limit, browser_record_limit, true},
                       Case{browser_record_limit, browser_record_limit + 1, false},
                       Case{design_record_limit, design_record_limit, true},
                       Case{design_record_limit, design_record_limit + 1, false},
                       Case{browser_record_limit, 0xFFFFFFFFu, false}}) {
    CommandReader reader(c.limit);
    int seen = 0;
    // Only the length is sent: a record over the limit is refused on its
    // length alone, before its bytes arrive.
    const bool within = reader.feed(record("", c.announced), [&](std::string_view) { ++seen; });
    EXPECT_EQ(within, c.within) << c.announced << " against " << c.limit;
    EXPECT_EQ(seen, 0);
    if (!c.within) {
      EXPECT_FALSE(reader.feed(record("{}"), [&](std::string_view) { ++seen; })) << "the stream stays ended";
      EXPECT_EQ(seen, 0);
    }
  }
}

TEST(CommandReader, ARecordOfExactlyTheLimitIsHandedOut) {
  CommandReader reader(browser_record_limit);
  std::string json = "{}";
  json.resize(browser_record_limit, ' ');
  std::size_t length = 0;
  EXPECT_TRUE(reader.feed(record(json), [&](std::string_view r) { length = r.size(); }));
  EXPECT_EQ(length, browser_record_limit);
}

TEST(CommandReader, RecordsBeforeAnOversizedOneAreStillHandedOut) {
  CommandReader reader(16);
  std::vector<std::string> got;
  EXPECT_FALSE(reader.feed(record("{}") + record("", 17) + record("{}"),
                           [&](std::string_view r) { got.emplace_back(r); }));
  EXPECT_EQ(got, std::vector<std::string>{"{}"});
}

}  // namespace
}  // namespace tessarin::webview
