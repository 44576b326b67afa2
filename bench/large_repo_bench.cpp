// What a large repository costs an agent's calls beside the window's, and
// how live its diff stays, over the real engine. Two checkouts of two files
// each: one whose git folder holds Git LFS's store of --lfs-files files (in
// LFS's layout, lfs/objects/xx/yy/oid), one holding --loose loose objects
// (zlib'd blobs written straight into the fan-out) and --refs loose refs.
// Each has a space and a chat; the window's GetCheckoutDiff, ListRefs and
// ReadWorkspaceFile are timed beside the same call judged as the chat's
// agent (`agentOrigin`, which walks what git reads of the checkout), in
// turn. Then, with WatchCheckoutDiffs open, a new file is written in the
// LFS-shaped checkout and in a small checkout, again and again, and the
// time until the diff watch shows it is taken. Prints one JSON line:
// per shape the medians of each call (window_ms, agent_ms) and
// agent_extra_ms (the largest of the calls' differences; target: at most
// 50), and live_diff_ms (the LFS-shaped checkout, median and max; target:
// each within 2 s) beside live_diff_small_ms.
//   large_repo_bench [ENGINE_PROGRAM] [--rounds=N] [--lfs-files=N] [--loose=N] [--refs=N] [--writes=N]
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "base/json/text.hpp"

namespace {

using namespace tessarin;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

void write_bytes(const stdfs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) bench::die("cannot write " + path.string());
}

void write_text(const stdfs::path& path, const std::string& text) { write_bytes(path, text.data(), text.size()); }

// Runs git in `root` with `args`; the benchmark ends when it fails.
void git(const stdfs::path& root, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", root.string()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawnp(&pid, "git", nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    bench::die("git " + args[3] + " failed in " + root.string());
}

// A checkout of two committed files.
stdfs::path two_file_checkout(const stdfs::path& root) {
  stdfs::create_directories(root);
  git(root, {"init", "-q", "-b", "main"});
  write_text(root / "a.txt", "a\n");
  write_text(root / "b.txt", "b\n");
  git(root, {"add", "-A"});
  git(root, {"-c", "user.name=b", "-c", "user.email=b@e", "commit", "-qm", "two files"});
  return stdfs::canonical(root);
}

// Git LFS's store of `count` files, spread as LFS spreads them.
void fill_lfs_store(const stdfs::path& git, int count) {
  const auto store = git / "lfs" / "objects";
  for (int i = 0; i < count; ++i) {
    const std::string seed = "lfs object " + std::to_string(i);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    const auto oid = hex_of(digest, sizeof digest);
    const auto folder = store / oid.substr(0, 2) / oid.substr(2, 2);
    stdfs::create_directories(folder);
    write_bytes(folder / oid, seed.data(), seed.size());
  }
}

// `count` loose blobs written as git writes them, and `refs` loose refs at
// HEAD in folders of a thousand.
void fill_loose(const stdfs::path& root, int count, int refs) {
  const auto objects = root / ".git" / "objects";
  std::vector<unsigned char> packed(256);
  for (int i = 0; i < count; ++i) {
    const std::string body = "loose blob " + std::to_string(i) + "\n";
    std::string object = "blob " + std::to_string(body.size()) + std::string(1, '\0') + body;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(object.data()), object.size(), digest);
    const auto id = hex_of(digest, sizeof digest);
    uLongf size = static_cast<uLongf>(packed.size());
    if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(object.data()), object.size(), 1) != Z_OK)
      bench::die("zlib failed");
    const auto folder = objects / id.substr(0, 2);
    stdfs::create_directories(folder);
    write_bytes(folder / id.substr(2), packed.data(), size);
  }
  const auto head = bench::slurp(root / ".git" / "refs" / "heads" / "main");
  if (head.size() != 41) bench::die("no branch main in " + root.string());
  for (int i = 0; i < refs; ++i) {
    const auto folder = root / ".git" / "refs" / "heads" / ("group-" + std::to_string(i / 1000));
    if (i % 1000 == 0) stdfs::create_directories(folder);
    write_bytes(folder / ("branch-" + std::to_string(i)), head.data(), head.size());
  }
}

struct Figures {
  std::string shape;
  std::vector<std::pair<std::string, std::pair<double, double>>> calls;  // window, agent medians
  double extra = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(bench::flag(argc, argv, "--rounds", 15));
  const int lfs_files = static_cast<int>(bench::flag(argc, argv, "--lfs-files", 200'000));
  const int loose = static_cast<int>(bench::flag(argc, argv, "--loose", 300'000));
  const int ref_count = static_cast<int>(bench::flag(argc, argv, "--refs", 50'000));
  const int writes = static_cast<int>(bench::flag(argc, argv, "--writes", 6));
  auto program = bench::engine_program(argc, argv);
  auto folder = bench::temp_folder("large-repo-bench");

  auto made = Clock::now();
  const auto lfs_repo = two_file_checkout(folder / "lfs-repo");
  fill_lfs_store(lfs_repo / ".git", lfs_files);
  const auto loose_repo = two_file_checkout(folder / "loose-repo");
  fill_loose(loose_repo, loose, ref_count);
  const auto small_repo = two_file_checkout(folder / "small-repo");
  std::fprintf(stderr, "fixtures made in %.1f s\n", millis(Clock::now() - made) / 1000);

  bench::Engine engine(program, folder);
  std::uint64_t id = 10;
  auto window = engine.connect(id);
  const auto device = bench::slurp(engine.data() / "device-id");
  auto ok = [&](const std::string& method, const std::string& params) {
    auto reply = window->call(id++, method, params, std::chrono::seconds(120));
    if (reply != R"({"ok":true})") bench::die(method + " " + params + ": " + reply);
  };
  struct Shape {
    std::string name;
    stdfs::path root;
  };
  const std::vector<Shape> shapes = {{"lfs", lfs_repo}, {"loose", loose_repo}, {"small", small_repo}};
  for (const auto& s : shapes) {
    const auto path = json::write(json::Value(s.root.string()));
    ok("Mutate", R"({"op":"createSpace","spaceId":"space-)" + s.name + R"(","deviceId":")" + device +
                     R"(","path":)" + path + "}");
    ok("Mutate", R"({"op":"createChat","chatId":"chat-)" + s.name + R"(","spaceId":"space-)" + s.name +
                     R"(","deviceId":")" + device + R"(","cwd":)" + path +
                     R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})");
  }

  std::vector<Figures> figures;
  for (const auto& s : shapes) {
    if (s.name == "small") continue;
    const auto cwd = json::write(json::Value(s.root.string()));
    const std::string origin = R"("agentOrigin":{"chatId":"chat-)" + s.name + R"("})";
    struct Call {
      std::string method, params;
    };
    const std::vector<Call> calls = {
        {"GetCheckoutDiff", R"("cwd":)" + cwd},
        {"ListRefs", R"("repoPath":)" + cwd},
        {"ReadWorkspaceFile", R"("chatId":"chat-)" + s.name + R"(","path":"a.txt")"},
    };
    Figures f{s.name, {}, 0};
    for (const auto& c : calls) {
      auto timed = [&](const std::string& params) {
        const auto start = Clock::now();
        auto reply = window->call(id++, c.method, "{" + params + "}", std::chrono::seconds(120));
        const double ms = millis(Clock::now() - start);
        if (reply.starts_with("err")) bench::die(c.method + " {" + params + "}: " + reply);
        return ms;
      };
      // The first of each reads what no call read before.
      std::fprintf(stderr, "%s %s\n", s.name.c_str(), c.method.c_str());
      (void)timed(c.params);
      (void)timed(c.params + "," + origin);
      std::vector<double> bare, agent;
      for (int r = 0; r < rounds; ++r) {
        bare.push_back(timed(c.params));
        agent.push_back(timed(c.params + "," + origin));
      }
      const double w = median(bare), a = median(agent);
      f.calls.push_back({c.method, {w, a}});
      f.extra = std::max(f.extra, a - w);
    }
    figures.push_back(std::move(f));
  }

  // How long a new file takes to show in the diff watch.
  const auto watch = id++;
  window->send(watch, "WatchCheckoutDiffs", "null");
  auto files_in = [](const json::Value& item, const std::string& cwd) -> int {
    if (!item.is_array()) return -1;
    for (const auto& e : item.as_array()) {
      const auto* at = e.find("cwd");
      const auto* listed = e.find("files");
      if (at && at->is_string() && at->as_string() == cwd && listed && listed->is_array())
        return static_cast<int>(listed->as_array().size());
    }
    return -1;
  };
  // The watch's latest item: a checkout's state may have come in an item
  // read while waiting for another's.
  json::Value last;
  auto seen_within = [&](const std::string& cwd, int files, std::chrono::seconds limit) {
    if (files_in(last, cwd) == files) return true;
    return !window->item_where(watch, [&](const json::Value& item) {
                     last = item;
                     return files_in(item, cwd) == files;
                   }, limit).is_null();
  };
  auto latencies = [&](const stdfs::path& root) {
    const auto cwd = root.string();
    std::fprintf(stderr, "live diff of %s\n", cwd.c_str());
    std::vector<double> out;
    if (!seen_within(cwd, 0, std::chrono::seconds(60))) bench::die("the checkout " + cwd + " is not followed");
    for (int n = 1; n <= writes; ++n) {
      const auto start = Clock::now();
      write_text(root / ("new-" + std::to_string(n) + ".txt"), "new\n");
      if (!seen_within(cwd, n, std::chrono::seconds(150))) bench::die("a new file in " + cwd + " never showed");
      out.push_back(millis(Clock::now() - start));
    }
    return out;
  };
  const auto live = latencies(lfs_repo);
  const auto live_small = latencies(small_repo);
  window->cancel(watch);

  window->send(id++, "StopEngine", "null");
  engine.wait_stopped();
  std::filesystem::remove_all(folder);

  std::string out = "{\"rounds\":" + std::to_string(rounds) + ",\"lfs_files\":" + std::to_string(lfs_files) +
                    ",\"loose_objects\":" + std::to_string(loose) + ",\"refs\":" + std::to_string(ref_count);
  char buf[256];
  for (const auto& f : figures) {
    out += ",\"" + f.shape + "\":{";
    for (const auto& [method, ms] : f.calls) {
      std::snprintf(buf, sizeof buf, "\"%s\":{\"window_ms\":%.2f,\"agent_ms\":%.2f},", method.c_str(), ms.first,
                    ms.second);
      out += buf;
    }
    std::snprintf(buf, sizeof buf, "\"agent_extra_ms\":%.2f}", f.extra);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ",\"live_diff_ms\":%.1f,\"live_diff_max_ms\":%.1f,\"live_diff_small_ms\":%.1f}",
                median(live), *std::ranges::max_element(live), median(live_small));
  out += buf;
  std::printf("%s\n", out.c_str());
  return 0;
}
