// Feeds arbitrary bytes through parsing and through the reading of records of
// every shape (frames, tagged and untagged unions, flattened and strict
// records). Whatever the input, nothing may crash or leak, and whatever was
// read must write out as text that parses and reads back. A record read
// straight from the text must be the one the parsed text reads as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../base/json/test_records.hpp"

namespace {

namespace json = tessarin::json;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read_and_round_trip(std::string_view text, const json::Value* value) {
  if (auto direct = json::read_direct<T>(text)) {
    check(value != nullptr);
    auto general = json::read_parsed<T>(*value);
    check(general.has_value());
    check(json::write(*direct) == json::write(*general));
  }
  auto from_text = json::read<T>(text);
  if (value) {
    auto from_value = json::read<T>(*value);
    // Reading the merged value may succeed where the text had a repeated key,
    // never the other way round.
    if (from_text) check(from_value.has_value());
  }
  if (!from_text) {
    check(!from_text.error().message().empty());
    return;
  }
  for (auto format : {json::Format::Compact, json::Format::Pretty}) {
    // What was read writes out as text that reads back. A float that does
    // not fit an f32 field is written as null, so the first round may change
    // the record; from then on it must stay put.
    auto first = json::read<T>(std::string_view(json::write(*from_text, format)));
    check(first.has_value());
    const std::string written = json::write(*first, format);
    auto second = json::read<T>(std::string_view(written));
    check(second.has_value());
    check(json::write(*second, format) == written);
    auto parsed = json::parse(written);
    check(parsed.has_value());
    check(json::to_value(*second) == *parsed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (value) {
    // A parsed value writes out as text that parses to an equal value.
    for (auto format : {json::Format::Compact, json::Format::Pretty}) {
      auto again = json::parse(json::write(*value, format));
      check(again.has_value());
      check(*again == *value);
    }
  }
  const json::Value* parsed = value ? &*value : nullptr;
  read_and_round_trip<codec_test::ClientFrame>(text, parsed);
  read_and_round_trip<codec_test::ServerFrame>(text, parsed);
  read_and_round_trip<codec_test::Sample>(text, parsed);
  read_and_round_trip<codec_test::Numbers>(text, parsed);
  read_and_round_trip<codec_test::Outer>(text, parsed);
  read_and_round_trip<codec_test::Command>(text, parsed);
  read_and_round_trip<codec_test::Strict>(text, parsed);
  read_and_round_trip<codec_test::FileRequest>(text, parsed);
  read_and_round_trip<codec_test::Extras>(text, parsed);
  read_and_round_trip<codec_test::Query>(text, parsed);
  read_and_round_trip<codec_test::Car>(text, parsed);
  read_and_round_trip<codec_test::Endpoint>(text, parsed);
  read_and_round_trip<codec_test::AllDefaults>(text, parsed);
  read_and_round_trip<codec_test::Inner>(text, parsed);
  read_and_round_trip<codec_test::Target>(text, parsed);
  return 0;
}
