// selection-owner under Xvfb: xclip pastes a 64 MiB text/plain target from
// the owner and, in the same run, from `xclip -i` holding the same bytes
// (the peer), round by round, so that the machine's load weighs on both alike;
// and the claim time, from launch to the owner record being present.
// Prints one JSON line last: paste_ms, xclip_paste_ms, paste_ratio,
// claim_p50_ms. Flags: --mib=N (64), --pastes=N (5), --claims=N (30).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_flags.hpp"
#include "selection-owner/payload.hpp"
#include "selection-owner/record.hpp"
#include "selection_owner/owner_launcher.hpp"
#include "support/captured_run.hpp"
#include "support/xvfb_server.hpp"

namespace {

namespace so = tessarin::selection_owner;
namespace test = tessarin::test;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Scene {
  test::XvfbServer& server;
  std::filesystem::path home;
  std::string xclip;

  std::filesystem::path state_dir() const { return home / "clipboard"; }
  std::string record_name(const std::string& nonce) const {
    return "owner-" + so::sanitize_display(server.display()) + "-" + nonce + ".json";
  }
  std::unique_ptr<test::OwnerProcess> launch(const std::string& payload, const std::string& nonce) const {
    auto vars = test::owner_launch_env(server.display(), nonce, home);
    vars["XAUTHORITY"] = server.authority();
    return std::make_unique<test::OwnerProcess>(test::OwnerLaunch{.env = vars, .payload = payload});
  }
  // One paste; its time, or a negative number when it pasted the wrong bytes.
  double paste(const std::string& want) const {
    const auto start = Clock::now();
    const auto run = test::run_captured({xclip, "-o", "-selection", "clipboard", "-t", "text/plain"}, server.client_env());
    const double ms = ms_since(start);
    return run.exit_code == 0 && run.out == want ? ms : -1;
  }
};

std::string nonce_for(int i) { return "BenchNonce" + std::to_string(100000 + i); }

}  // namespace

int main(int argc, char** argv) {
  const long mib = tessarin::bench::flag(argc, argv, "--mib", 64);
  const long pastes = tessarin::bench::flag(argc, argv, "--pastes", 5);
  const long claims = tessarin::bench::flag(argc, argv, "--claims", 30);
  if (auto why = test::XvfbServer::missing_tools()) {
    std::fprintf(stderr, "selection_owner_bench: %s\n", why->c_str());
    return 1;
  }
  const auto xclip = test::find_program("xclip");
  if (!xclip) {
    std::fprintf(stderr, "selection_owner_bench: xclip is not installed (scripts/setup installs it)\n");
    return 1;
  }
  // The owner program sits beside this one.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  ::setenv("TESSARIN_TEST_BIN_DIR", self.c_str(), 0);

  test::XvfbServer server;
  if (!server.running()) {
    std::fprintf(stderr, "selection_owner_bench: Xvfb did not start\n");
    return 1;
  }
  char home_pattern[] = "/tmp/selection-owner-bench-XXXXXX";
  if (::mkdtemp(home_pattern) == nullptr) return 1;
  const Scene scene{server, home_pattern, *xclip};
  // Made beforehand, so the wait for a record can watch it.
  std::filesystem::create_directory(scene.state_dir());
  std::filesystem::permissions(scene.state_dir(), std::filesystem::perms::owner_all);

  std::string text(static_cast<std::size_t>(mib) << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  so::ClipboardPayload payload;
  payload.targets.push_back(so::payload_target("text/plain", text));
  const std::string payload_bytes = so::encode_payload(payload);

  // Claims: each launch ends the one before (it takes the clipboard).
  std::vector<double> claim_ms;
  std::unique_ptr<test::OwnerProcess> previous;
  const std::string small = so::encode_payload(so::ClipboardPayload{1, {so::payload_target("text/plain", "x")}});
  for (int i = 0; i < claims; ++i) {
    auto owner = scene.launch(small, nonce_for(i));
    const bool up = owner->wait_for_file(scene.state_dir(), scene.record_name(nonce_for(i)));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - owner->start_time()).count();
    if (!up) {
      std::fprintf(stderr, "selection_owner_bench: launch %d wrote no record\n", i);
      return 1;
    }
    claim_ms.push_back(ms);
    if (previous) previous->wait_exit();
    previous = std::move(owner);
  }

  std::vector<double> owner_ms, peer_ms;
  for (int round = 0; round < pastes; ++round) {
    const std::string nonce = nonce_for(1000 + round);
    auto owner = scene.launch(payload_bytes, nonce);
    if (!owner->wait_for_file(scene.state_dir(), scene.record_name(nonce))) {
      std::fprintf(stderr, "selection_owner_bench: the 64 MiB owner wrote no record\n");
      return 1;
    }
    if (previous) previous->wait_exit();
    previous.reset();
    const double mine = scene.paste(text);
    // The peer takes the clipboard, which ends the owner.
    const auto copied = test::run_captured({*xclip, "-i", "-selection", "clipboard", "-t", "text/plain"},
                                           server.client_env(), text, std::chrono::seconds(120), false);
    owner->wait_exit();
    const double theirs = scene.paste(text);
    if (mine < 0 || theirs < 0 || copied.exit_code != 0) {
      std::fprintf(stderr, "selection_owner_bench: a paste came back wrong (owner %.1f, xclip %.1f)\n", mine, theirs);
      return 1;
    }
    owner_ms.push_back(mine);
    peer_ms.push_back(theirs);
  }
  server.stop();
  std::error_code ec;
  std::filesystem::remove_all(home_pattern, ec);

  const double paste = median(owner_ms);
  const double peer = median(peer_ms);
  std::printf("{\"paste_ms\":%.1f,\"xclip_paste_ms\":%.1f,\"paste_ratio\":%.3f,\"claim_p50_ms\":%.2f}\n", paste, peer,
              paste / peer, median(claim_ms));
  return 0;
}
