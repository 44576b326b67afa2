// A small write's pieces become one buffer holding exactly their bytes; a
// write that is one piece already, or too big for the room, is left as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/ws/joined_writes.hpp"

namespace tessarin::rpc::ws::detail {
namespace {

TEST(JoinedWrites, SmallWritesOfSeveralPiecesBecomeOneBufferOfTheirBytes) {
  struct Case {
    std::vector<std::string> pieces;
    bool joined;
  };
  const std::vector<Case> cases{
      {{"\x81\x05", "hello"}, true},
      {{"", "\x81\x05", "", "hello", ""}, true},  // empty pieces do not count
      {{"\x81\x05hello"}, false},                 // one piece already
      {{"", "one", ""}, false},
      {{std::string(6, 'h'), std::string(10, 'p')}, true},   // exactly the room
      {{std::string(6, 'h'), std::string(11, 'p')}, false},  // one byte over
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    std::vector<boost::asio::const_buffer> buffers;
    std::string whole;
    for (const auto& p : c.pieces) {
      buffers.emplace_back(p.data(), p.size());
      whole += p;
    }
    JoinedWrites<16> joined;
    auto one = joined.join(buffers);
    ASSERT_EQ(one.has_value(), c.joined);
    if (one) EXPECT_EQ(std::string(static_cast<const char*>(one->data()), one->size()), whole);
  }
}

}  // namespace
}  // namespace tessarin::rpc::ws::detail
