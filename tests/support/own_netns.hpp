// Running one test of a WebRTC test program again in a network namespace of
// its own (scripts/isolate), where only loopback exists. libnice and aioice
// gather no 127.0.0.1 candidates, so the namespace first gets an ifb
// interface (a dummy or veth where ifb is missing) holding 127.0.0.2, still
// loopback traffic.
//
// Header-only; call it first thing in the test body: it answers true inside
// the namespace, and outside runs the test there, expects it to pass and
// answers false.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tessarin::test {

inline bool in_own_netns_or_rerun(const std::string& source_dir) {
  constexpr const char* inside_flag = "TESSARIN_WEBRTC_OWN_NETNS";
  if (std::getenv(inside_flag)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string command =
      std::string(inside_flag) + "=1 " + source_dir + "/scripts/isolate bash -c '" +
      "(ip link add tpv0 type ifb || ip link add tpv0 type dummy || ip link add tpv0 type veth peer name tpv1) "
      "&& ip addr add 127.0.0.2/8 dev tpv0 && ip link set tpv0 up && exec \"$0\" --gtest_filter=" +
      filter + "' " + std::filesystem::read_symlink("/proc/self/exe").string();
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  return false;
}

}  // namespace tessarin::test
