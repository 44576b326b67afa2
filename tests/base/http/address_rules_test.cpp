// The addresses the HTTP client may reach, before any request goes out and
// for each address a socket is opened to.
#include "base/http/address_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "base/http/errors.hpp"

namespace tessarin::http {
namespace {

// Runs each address through check_url and compares the exact refusal text. The flag changes the
// wording as well as the outcome: without it plain http is told that only https is allowed, with
// it that only loopback will do.
TEST(CheckUrl, HttpsAnywherePlainHttpToLoopbackOnlyWhenAllowed) {
  struct Case {
    std::string url;
    bool allow_loopback_http;
    std::optional<std::string> refusal;  // nullopt: allowed
  };
  const std::vector<Case> cases{
      {"https://api.github.com/repos", false, std::nullopt},
      {"https://127.0.0.1:9/", false, std::nullopt},
      {"http://127.0.0.1:9/", false, "refusing plain http to 127.0.0.1: only https is allowed"},
      {"http://127.0.0.1:9/", true, std::nullopt},
      {"http://127.200.3.4/", true, std::nullopt},
      {"http://LOCALHOST:80/x", true, std::nullopt},
      {"http://[::1]:8080/", true, std::nullopt},
      {"http://[::ffff:127.0.0.1]/", true, std::nullopt},
      {"http://128.0.0.1/", true, "refusing plain http to 128.0.0.1: plain http goes to loopback addresses only"},
      {"http://localhost.example.com/", true,
       "refusing plain http to localhost.example.com: plain http goes to loopback addresses only"},
      {"http://[::2]/", true, "refusing plain http to ::2: plain http goes to loopback addresses only"},
      {"ftp://127.0.0.1/x", true, "unsupported address scheme: ftp"},
      {"file:///etc/passwd", true, "unsupported address scheme: file"},
      {"http://", true, "not a valid address: http://"},
  };
  for (const auto& c : cases) {
    auto checked = check_url(c.url, c.allow_loopback_http);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked) << c.url;
    EXPECT_EQ(checked.error().message(), *c.refusal) << c.url;
    // Only the plain-http refusals carry this failure kind; an unsupported scheme or an invalid
    // address must not.
    EXPECT_EQ(is_failure(checked.error(), Failure::plain_http_refused), c.refusal->starts_with("refusing")) << c.url;
  }
}

TEST(LoopbackAddress, ResolvedAddresses) {
  struct Case {
    int family;
    const char* text;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{AF_INET, "127.0.0.1", true},
                                         {AF_INET, "127.255.0.9", true},
                                         {AF_INET, "10.0.0.1", false},
                                         {AF_INET, "0.0.0.0", false},
                                         {AF_INET6, "::1", true},
                                         {AF_INET6, "::ffff:127.0.0.5", true},
                                         {AF_INET6, "::ffff:10.0.0.1", false},
                                         {AF_INET6, "fe80::1", false}}) {
    // Large enough and suitably aligned for either family, and zeroed so that the fields not set
    // below, such as the port, are 0.
    sockaddr_storage storage{};
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.text, &a->sin_addr), 1);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.text, &a->sin6_addr), 1);
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&storage);
    EXPECT_EQ(is_loopback_address(address), c.loopback) << c.text;
    // The text must come back exactly as it was parsed, the mapped "::ffff:" form included.
    EXPECT_EQ(address_text(address), c.text);
  }
}

}  // namespace
}  // namespace tessarin::http
