// The payload's byte form: every reason the parser gives, the edges of the
// count and length checks, and the size cap of the reader.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/unique_fd.hpp"
#include "selection-owner/payload.hpp"

namespace tessarin::selection_owner {
namespace {

template <class Int>
std::string le(Int value) {
  std::string out;
  for (std::size_t i = 0; i < sizeof(Int); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

std::string header(std::uint32_t count) { return std::string(1, '\x01') + le<std::uint32_t>(count); }

std::string target(std::string_view name, std::string_view data) {
  return le<std::uint32_t>(static_cast<std::uint32_t>(name.size())) + std::string(name) +
         le<std::uint64_t>(data.size()) + std::string(data);
}

struct Refused {
  const char* what;
  std::string bytes;
  const char* reason;
};

TEST(PayloadParse, RefusesEachDamageWithItsReason) {
  const Refused cases[] = {
      {"empty", "", "a length overruns the buffer"},
      {"generation 2", std::string(1, '\x02'), "unknown generation 2"},
      {"generation 255", std::string(1, '\xff') + le<std::uint32_t>(1), "unknown generation 255"},
      {"count cut short", std::string("\x01\x01\x00", 3), "a length overruns the buffer"},
      {"no targets", header(0), "no targets"},
      {"count 1 with no bytes left", header(1), "more targets than the buffer can hold"},
      {"count 2 with room for one", header(2) + std::string(23, '\0'), "more targets than the buffer can hold"},
      {"huge count", header(0xffffffff) + std::string(24, '\0'), "more targets than the buffer can hold"},
      {"trailing byte", header(1) + std::string(12, '\0') + "x", "bytes after the last target"},
      {"name not UTF-8", header(1) + le<std::uint32_t>(4) + "\xff\xfe" + std::string(2, '\0') + le<std::uint64_t>(0),
       "a target name that is not UTF-8"},
      {"name past the end", header(1) + le<std::uint32_t>(100) + std::string(8, '\0'), "a length overruns the buffer"},
      {"data past the end", header(1) + le<std::uint32_t>(0) + le<std::uint64_t>(1), "a length overruns the buffer"},
      {"data length near 2^64", header(1) + le<std::uint32_t>(0) + le<std::uint64_t>(~std::uint64_t{0}) + "abc",
       "a length overruns the buffer"},
      {"data length 2^64 - 12", header(1) + le<std::uint32_t>(0) + le<std::uint64_t>(~std::uint64_t{0} - 11),
       "a length overruns the buffer"},
      {"second target cut", header(2) + target("a", "b") + le<std::uint32_t>(5) + std::string(8, '\0'),
       "a length overruns the buffer"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_payload(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error(), c.reason) << c.what;
  }
}

TEST(PayloadParse, ReadsTargetsInOrderKeepingDuplicates) {
  auto empty = parse_payload(header(1) + std::string(12, '\0'));
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->targets.size(), 1u);
  EXPECT_EQ(empty->targets[0].name, "");
  EXPECT_EQ(*empty->targets[0].data, "");

  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  const std::string bytes =
      header(3) + target("text/plain", "first") + target("image/png", png) + target("text/plain", "second");
  auto parsed = parse_payload(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->targets.size(), 3u);
  EXPECT_EQ(parsed->targets[0].name, "text/plain");
  EXPECT_EQ(*parsed->targets[0].data, "first");
  EXPECT_EQ(parsed->targets[1].name, "image/png");
  EXPECT_EQ(*parsed->targets[1].data, png);
  EXPECT_EQ(parsed->targets[2].name, "text/plain");
  EXPECT_EQ(*parsed->targets[2].data, "second");
  EXPECT_EQ(encode_payload(*parsed), bytes);
}

// A memory file holding one target whose data fills the payload up to `size`.
fs::UniqueFd payload_file(std::size_t size) {
  fs::UniqueFd fd(::memfd_create("payload", MFD_CLOEXEC));
  const std::string head = header(1) + le<std::uint32_t>(0) + le<std::uint64_t>(size - 17);
  EXPECT_EQ(::write(fd.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

TEST(PayloadRead, AcceptsExactlyTheCapAndRefusesOneByteMore) {
  auto at_cap = read_payload(payload_file(payload_cap).get());
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  ASSERT_EQ(at_cap->size(), payload_cap);
  auto parsed = parse_payload(*at_cap);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->targets[0].data->size(), payload_cap - 17);

  auto over = read_payload(payload_file(payload_cap + 1).get());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "the payload is over the size cap");
}

TEST(PayloadRead, ReportsAReadErrorWithTheSystemText) {
  fs::UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto read = read_payload(folder.get());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "the payload could not be read: Is a directory (os error 21)");
}

}  // namespace
}  // namespace tessarin::selection_owner
