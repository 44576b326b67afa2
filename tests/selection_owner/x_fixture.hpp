// The scene of the X tests: a private Xvfb, the tool's home folder, owners
// started as the launcher starts them, and the real clipboard clients.
//
// Header-only; one fixture per test, on the test's thread. Tests skip, and
// say why, where Xvfb, xauth, xclip or xsel is missing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "selection-owner/payload.hpp"
#include "selection-owner/record.hpp"
#include "selection_owner/owner_launcher.hpp"
#include "support/captured_run.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

namespace tessarin::test {

class XOwnerTest : public ::testing::Test {
protected:
  void SetUp() override {
    NEED_INSTALLED(XvfbServer::missing_tools());
    for (const char* tool : {"xclip", "xsel"}) NEED_INSTALLED(missing_program(tool));
    server_ = std::make_unique<XvfbServer>();
    ASSERT_TRUE(server_->running()) << "Xvfb did not start";
    // For the test's own X clients.
    ::setenv("XAUTHORITY", server_->authority().c_str(), 1);
    std::filesystem::create_directories(state_dir());
    ::chmod(home().c_str(), 0700);
    ::chmod(state_dir().c_str(), 0700);
  }

  XvfbServer& server() { return *server_; }
  const std::string& display() const { return server_->display(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path state_dir() const { return home() / "clipboard"; }
  std::string record_name(const std::string& nonce) const {
    return "owner-" + selection_owner::sanitize_display(display()) + "-" + nonce + ".json";
  }
  std::filesystem::path record_path(const std::string& nonce) const { return state_dir() / record_name(nonce); }

  std::map<std::string, std::string> owner_env(const std::string& nonce) const {
    auto vars = owner_launch_env(display(), nonce, home());
    vars["XAUTHORITY"] = server_->authority();
    return vars;
  }

  // An owner that has claimed and written its record (the test fails
  // otherwise).
  std::unique_ptr<OwnerProcess> serving_owner(const selection_owner::ClipboardPayload& payload,
                                              const std::string& nonce) {
    auto owner = std::make_unique<OwnerProcess>(
        OwnerLaunch{.env = owner_env(nonce), .payload = selection_owner::encode_payload(payload)});
    EXPECT_TRUE(owner->wait_for_file(state_dir(), record_name(nonce))) << "no owner record for " << nonce;
    return owner;
  }

  CapturedRun paste(const std::string& target) {
    return run_captured({*find_program("xclip"), "-o", "-selection", "clipboard", "-t", target}, server_->client_env());
  }
  CapturedRun xsel_paste() { return run_captured({*find_program("xsel"), "-b", "-o"}, server_->client_env()); }
  // Takes the clipboard away with a real client, which stays as its owner.
  int copy_with(const std::vector<std::string>& args, const std::string& text) {
    return run_captured(args, server_->client_env(), text, std::chrono::seconds(60), false).exit_code;
  }

private:
  TempDir tmp_;
  std::unique_ptr<XvfbServer> server_;
};

inline selection_owner::ClipboardPayload payload_of(
    std::initializer_list<std::pair<std::string, std::string>> targets) {
  selection_owner::ClipboardPayload payload;
  for (const auto& [name, data] : targets) payload.targets.push_back(selection_owner::payload_target(name, data));
  return payload;
}

// Compares large byte strings without printing them.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at " << at;
}

// Bytes that change from one position to the next, so a chunk out of place
// or a lost one shows.
inline std::string patterned_bytes(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Printable text of that size: xsel stops at the first NUL byte.
inline std::string patterned_text(std::size_t size, unsigned seed = 1) {
  std::string out = patterned_bytes(size, seed);
  for (auto& c : out) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  return out;
}

}  // namespace tessarin::test
