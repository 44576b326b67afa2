// The local preview proxy beside direct access to the same dev server, in
// one run: a node server with a Vite-like page (one HTML file and 60
// modules of 2 to 20 KB) loaded over 6 keep-alive connections as a browser
// does, a 32 MiB file, and one discovery scan while 2,000 extra processes
// run. Prints page_direct_ms, page_proxied_ms, page_ratio, page_extra_ms,
// bulk_direct_mb_per_s, bulk_proxied_mb_per_s and scan_ms as its last line.
//
// Flags: --rounds=N page loads per side (default 30), --processes=N extra
// processes during the scan (default 2000).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>

#include "base/fs/read_file.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "bench_flags.hpp"
#include "engine/previews/catalog.hpp"
#include "engine/previews/discovery_scan.hpp"
#include "engine/previews/local_services.hpp"
#include "engine/previews/proxy.hpp"

namespace {

using namespace tessarin;
using namespace tessarin::engine::previews;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bodies are built once at start, so requests do not pay for them. In the module size, | binds
// more loosely than +, so the whole sum is truncated: module 0 has 2,048 bytes, module 1 has 2,360
// and module 59 has 20,480.
constexpr const char* server_js = R"(
const http = require('http');
const port = Number(process.argv[2]);
const modules = [];
for (let i = 0; i < 60; i++) modules.push('x'.repeat(2048 + (i * 18432) / 59 | 0));
let html = '<!doctype html><html><head>';
for (let i = 0; i < 60; i++) html += `<script type="module" src="/m/${i}.js"></script>`;
html += '</head><body><div id="app"></div></body></html>';
const big = Buffer.alloc(32 * 1024 * 1024, 97);
http.createServer((req, res) => {
  if (req.url === '/') { res.writeHead(200, {'content-type': 'text/html'}); res.end(html); return; }
  const m = /^\/m\/(\d+)\.js$/.exec(req.url);
  if (m) { res.writeHead(200, {'content-type': 'text/javascript'}); res.end(modules[Number(m[1])]); return; }
  if (req.url === '/big') { res.writeHead(200, {'content-type': 'application/octet-stream'}); res.end(big); return; }
  res.writeHead(404); res.end();
}).listen(port, '127.0.0.1', () => console.log('ready'));
)";

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves the number for node to bind.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Starts a child without waiting for it, so the caller has to kill and reap the returned pid.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit would
    // run and flush a second time. 127 is the shell's code for a command that could not be run.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    // Child output is discarded so that it cannot mix with the JSON line on standard output.
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Tries up to 500 times, 10 ms apart, with a new socket each time, since a socket is not
// dependable after a failed connect. It returns on the first success or after about 5 s.
void wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One keep-alive connection's GETs, made with libcurl as a browser's
// network stack would make them (the client must not be what limits the
// bulk figure); the body bytes read.
std::size_t fetch_all(std::uint16_t port, const std::string& host, const std::vector<std::string>& paths) {
  // One handle serves all paths, because libcurl keeps its connection open between transfers on
  // the same handle. A new call means a new connection.
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  std::size_t bytes = 0;
  // The plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic and
  // would not convert it. Returning less than size * n would make libcurl abort the transfer.
  auto count = +[](char*, std::size_t size, std::size_t n, void* user) -> std::size_t {
    *static_cast<std::size_t*>(user) += size * n;
    return size * n;
  };
  curl_slist* headers = curl_slist_append(nullptr, ("Host: " + host).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  // Keeps proxy settings in the environment from diverting the loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  for (const auto& path : paths) {
    const auto url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A failed GET is reported and the loop goes on; its missing bytes simply lower the returned
    // count.
    if (curl_easy_perform(curl) != CURLE_OK) std::cerr << "GET " << path << " failed\n";
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return bytes;
}

// The page as a browser loads it: the HTML, then the 60 modules spread
// over 6 connections that stay open.
double page_ms(std::uint16_t port, const std::string& host) {
  const auto start = Clock::now();
  (void)fetch_all(port, host, {"/"});
  std::vector<std::vector<std::string>> lanes(6);
  // Deals the modules out in turn, ten to a lane: lane 0 gets 0, 6, 12 and so on to 54. Sizes grow
  // with the index, so this also keeps the lanes close to equal in bytes.
  for (int i = 0; i < 60; ++i) lanes[i % 6].push_back("/m/" + std::to_string(i) + ".js");
  std::vector<std::thread> threads;
  for (auto& lane : lanes) threads.emplace_back([&, lane] { (void)fetch_all(port, host, lane); });
  // The page counts as loaded when the slowest lane is done.
  for (auto& t : threads) t.join();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and needs at least one value. An even count gives the upper middle: 30 rounds
// yield index 15, the sixteenth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double bulk_mb_per_s(std::uint16_t port, const std::string& host) {
  std::vector<double> rates;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    // Each of the three downloads opens a fresh connection, so connecting is part of the time. 32
    // MiB in 0.1 s is 320 MB/s.
    const auto bytes = fetch_all(port, host, {"/big"});
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(static_cast<double>(bytes) / (1024.0 * 1024.0) / s);
  }
  return median(rates);
}

// Turns the start time in /proc/<pid>/stat into milliseconds with the help of the boot clock. Pids
// are reused, so the start time is what tells this process from a later one with the same number.
std::uint64_t start_ms_of(pid_t pid) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto fields = proc_stat_fields(*text);
  return process_started_ms(*fields, proc_boot_clock());
}

}  // namespace

int main(int argc, char** argv) {
  // Called before page_ms starts threads, since global setup should not be left to the first
  // handle created among several threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rounds = static_cast<int>(bench::flag(argc, argv, "--rounds", 30));
  const int processes = static_cast<int>(bench::flag(argc, argv, "--processes", 2000));
  // Diagnostics: skip the process check and the client check.
  const bool raw_open = bench::flag(argc, argv, "--raw-open", 0) != 0;
  char pattern[] = "/tmp/preview-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const auto project = dir / "site";
  std::filesystem::create_directories(project);
  std::ofstream(project / "server.js") << server_js;
  const auto port = free_port();
  const pid_t node = spawn({"node", "server.js", std::to_string(port)}, project);
  wait_listening(port);

  rt::Runtime runtime;
  auto catalog = *PreviewCatalog::open(dir / "previews.json", "bench-device", "Bench");
  // The candidate is filled in by hand from what was just started, so the page and bulk figures do
  // not depend on a discovery scan. Its pid and start time must be those of the running node
  // process.
  PreviewCandidate c;
  c.root = project;
  c.process.cwd = project;
  c.process.args = {"node", "server.js", std::to_string(port)};
  c.process.addr = Endpoint(asio::ip::address_v4::loopback(), port);
  c.process.pid = static_cast<std::uint32_t>(node);
  c.process.started_at_ms = start_ms_of(node);
  (void)catalog->refresh_local({c});
  // The catalog file is new and one candidate was given, so the first service is the node server.
  const auto host_name = catalog->snapshot().services.at(0).hostname;
  auto local = std::make_shared<LocalPreviewServices>(catalog);
  rt::CancellationToken stop;
  ProxyContext context{.catalog = catalog,
                       .open_stream = [raw_open, port, local](const PreviewService& s,
                                                              bool) -> rt::Awaitable<Result<ServiceStream>> {
                         // A placeholder error, because the result needs a value before one of the
                         // two branches replaces it.
                         Result<Socket> connected = fail("not connected");
                         if (raw_open)
                           connected = co_await connect_tcp(Endpoint(asio::ip::address_v4::loopback(), port));
                         else
                           connected = co_await local->connect(s.id);
                         if (!connected) co_return std::unexpected(connected.error());
                         co_return ServiceStream(std::move(*connected));
                       },
                       .client_check = raw_open ? ClientCheck([](const Endpoint&, const Endpoint&) { return true; })
                                                : ClientCheck(client_is_engine_user),
                       .stop = stop,
                       .port = 0,
                       .clock = rt::system_clock()};
  auto proxy = rt::spawn(runtime.executor(), serve_local_previews(std::move(context)));
  while (catalog->snapshot().proxy_port == 7331) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The proxy was given port 0, so its real port is read back from the catalog once the loop above
  // has seen it stop being 7331.
  const auto proxy_port = catalog->snapshot().proxy_port;
  const std::string proxied_host = host_name + ":" + std::to_string(proxy_port);
  const std::string direct_host = "localhost:" + std::to_string(port);

  // Warm both paths, then alternate so that both see the same machine.
  (void)page_ms(port, direct_host);
  (void)page_ms(proxy_port, proxied_host);
  std::vector<double> direct, proxied;
  for (int i = 0; i < rounds; ++i) {
    // Direct and proxied loads alternate, so a slow spell on the machine falls on both medians.
    direct.push_back(page_ms(port, direct_host));
    proxied.push_back(page_ms(proxy_port, proxied_host));
  }
  const double page_direct = median(direct);
  const double page_proxied = median(proxied);
  const double bulk_direct = bulk_mb_per_s(port, direct_host);
  const double bulk_proxied = bulk_mb_per_s(proxy_port, proxied_host);

  // One scan with many more processes than a desktop runs.
  std::vector<pid_t> sleepers;
  // The sleepers end by themselves after 120 s, even if this program dies before killing them.
  for (int i = 0; i < processes; ++i) sleepers.push_back(spawn({"sleep", "120"}, dir));
  // Gives the new processes time to get through fork and exec, so the scans meet sleeping
  // processes and not a burst of startups.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<std::string> roots = {project.string()};
  std::vector<double> scans;
  std::size_t found = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    // Only the last scan's count is kept, for the note on standard error; the timing covers all
    // five.
    found = scan_listening_ports([&] { return roots; }).size();
    scans.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // All are killed first and reaped afterwards, so the waits overlap instead of adding up.
  for (pid_t p : sleepers) kill(p, SIGKILL);
  for (pid_t p : sleepers) waitpid(p, nullptr, 0);

  // The proxy is stopped and joined while node still runs, and the folder is removed only after
  // the processes started in it are gone.
  stop.cancel();
  (void)rt::block_on(runtime, proxy.join());
  kill(node, SIGKILL);
  waitpid(node, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::cerr << "scan found " << found << " dev server(s)\n";
  // With 20 ms direct and 25 ms proxied, page_ratio is 1.250 and page_extra_ms is 5.000.
  std::printf(
      "{\"page_direct_ms\":%.3f,\"page_proxied_ms\":%.3f,\"page_ratio\":%.3f,\"page_extra_ms\":%.3f,"
      "\"bulk_direct_mb_per_s\":%.1f,\"bulk_proxied_mb_per_s\":%.1f,\"scan_ms\":%.3f}\n",
      page_direct, page_proxied, page_proxied / page_direct, page_proxied - page_direct, bulk_direct, bulk_proxied,
      median(scans));
  return 0;
}
