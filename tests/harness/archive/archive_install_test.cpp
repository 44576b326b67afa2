// Server archives: extraction safety checks on archives built here, and the
// whole install from a loopback HTTP server (digest required and compared).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "harness/install/archive_install.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::harness::archive_install {
namespace {

using testing::TempDir;

// One archive member as make_zip writes it. An entry whose name ends in a slash stands for a
// folder and carries no data.
struct Entry {
  std::string name;
  std::string data;
  // Full Unix mode including the file type bits, so 0120777 is a symbolic link and 040755 a
  // folder. When empty, make_zip sets no attributes of its own on the entry.
  std::optional<std::uint32_t> unix_mode;
};

// Builds a real archive through libzip. ZIP_TRUNCATE discards whatever is already at `path`, so a
// test may call this twice on one path to replace the archive. Problems are recorded with EXPECT,
// which does not stop the function, so the path comes back even then.
std::filesystem::path make_zip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(zip, nullptr);
  for (const auto& e : entries) {
    // The source only points at the entry's bytes, and the final 0 leaves their ownership with the
    // caller. libzip reads them when zip_close writes the archive, so `entries` must stay alive
    // and unchanged until then.
    zip_source_t* src = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    // The name ends at its first NUL because it passes through c_str(). A name with an embedded
    // NUL therefore cannot be built here, and the path table below hands such a name straight to
    // safe_entry_path.
    auto index = zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    EXPECT_GE(index, 0) << e.name;
    // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: 0120777 is 0xA1FF,
    // which is stored as 0xA1FF0000.
    if (e.unix_mode)
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  // The file is written only here; until zip_close succeeds the added entries exist just in
  // memory.
  EXPECT_EQ(zip_close(zip), 0);
  return path;
}

// Gives the digest as lowercase hex, the spelling the installer's mismatch message uses for the
// digest it computed. The 64 bytes of SHA-512 become 128 characters; the 02 in the format keeps
// leading zeros, so byte 0x0a gives "0a" and not "a".
std::string sha512_hex(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha512(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty expected text
// also fails when the file is missing.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A ".." may cancel an earlier component but may not climb above the root: "a/../x" becomes "x",
// while "a/../../x" is refused. Backslashes separate components just as slashes do, and a leading
// slash or drive prefix is dropped, so the accepted rows all end up as relative paths.
TEST(ArchiveEntryPaths, Table) {
  struct Case {
    std::string name;
    // Empty means the name is refused.
    std::optional<std::string> path;
  };
  // The row with a NUL needs the explicit length 3. Converted from the bare literal, the string
  // would stop at the NUL and test the harmless name "a".
  for (const auto& c : std::vector<Case>{{"../x", std::nullopt},
                                         {"a/../../x", std::nullopt},
                                         {std::string("a\0b", 3), std::nullopt},
                                         {"a/../x", "x"},
                                         {"/abs/x", "abs/x"},
                                         {"C:\\x", "x"},
                                         {"./a/./b", "a/b"},
                                         {"a\\..\\..\\x", std::nullopt}}) {
    auto got = safe_entry_path(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.path) << c.name;
  }
}

// Each archive must fail with its exact message. The cases are a path that climbs out, a symbolic
// link by its mode bits, and an entry that lands on the archive itself once "./" is removed.
TEST(ExtractZip, RefusesUnsafeArchives) {
  struct Case {
    std::vector<Entry> entries;
    std::string text;
  };
  const std::vector<Case> cases{
      {{{"../evil", "x", {}}}, "adapter install failed: archive contains an unsafe entry path"},
      {{{"link", "target", 0120777}}, "adapter install failed: archive entry link is a link or special file"},
      {{{"./download.zip", "x", {}}}, "adapter install failed: archive attempts to overwrite its download file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto zip = make_zip(dir / "download.zip", c.entries);
    // The archive lies inside the folder it is extracted to, and the third argument names it as
    // the file that entries may not replace. The "./download.zip" case depends on both.
    auto result = extract_zip(zip, dir.path(), zip);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.text);
    // "../evil" resolved against the extraction folder would land in its parent, so that is where
    // a stray file is looked for.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil"));
  }
}

TEST(ExtractZip, EntryCountLimit) {
  TempDir dir;
  std::vector<Entry> entries;
  // The `<=` is deliberate: indices 0 to 4096 make 4097 entries, one more than allowed. The names
  // must differ because zip_file_add refuses a duplicate unless told to overwrite.
  for (std::uint64_t i = 0; i <= max_entries; ++i) entries.push_back({"f" + std::to_string(i), "", {}});
  auto zip = make_zip(dir / "many.zip", entries);
  auto out = dir / "out";
  auto result = extract_zip(zip, out, dir / "download.zip");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "adapter install failed: archive has 4097 entries, exceeding the 4096 entry limit");
  // Not even the output folder exists, which shows that the count is checked before anything is
  // created.
  EXPECT_FALSE(std::filesystem::exists(out));
  // One entry fewer is exactly 4096, which is accepted. The archive is rebuilt at the same path,
  // so `zip` still names it.
  entries.pop_back();
  make_zip(dir / "many.zip", entries);
  EXPECT_TRUE(extract_zip(zip, out, dir / "download.zip"));
}

TEST(ExtractZip, ExtractsFilesAndFolders) {
  TempDir dir;
  // Covers a folder entry, a file with a mode and a file without one. The absolute name loses its
  // leading slash and so lands under `out` rather than at the root of the file system.
  auto zip = make_zip(dir / "a.zip", {{"bin/", "", 040755}, {"bin/server", "#!/bin/sh\n", 0100755}, {"/abs/x", "y", {}}});
  auto out = dir / "out";
  ASSERT_TRUE(extract_zip(zip, out, dir / "a.zip"));
  EXPECT_EQ(read_all(out / "bin/server"), "#!/bin/sh\n");
  EXPECT_EQ(read_all(out / "abs/x"), "y");
}

// A ZIP entry written by hand, so that it can declare an uncompressed size
// far beyond its data: the extraction limit is checked on the declared sizes
// before anything is inflated, which lets a few bytes stand for gigabytes.
struct RawEntry {
  std::string name;
  std::string data;           // as stored: raw bytes, or a deflate stream
  std::uint16_t method;       // 0 stored, 8 deflated
  std::uint32_t declared;     // uncompressed size the headers claim
  // CRC-32 of the uncompressed data. Zero is the correct value for no data, which is what an empty
  // deflate stream inflates to.
  std::uint32_t crc;
};

// Writes the three parts of a ZIP file in order: local headers each followed by their data, the
// central directory, and the end record. There are no ZIP64 records, so sizes and offsets must fit
// 32 bits and the entry count 16 bits.
std::string raw_zip(const std::vector<RawEntry>& entries) {
  // ZIP integers are little-endian, so 0x031e is written as 1e 03. Bits above the lowest 16 are
  // dropped.
  auto u16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  // The low half goes first, so the signature 0x04034b50 comes out as the bytes 50 4b 03 04, which
  // begin with "PK".
  auto u32 = [&](std::string& out, std::uint32_t v) {
    u16(out, v & 0xffff);
    u16(out, v >> 16);
  };
  std::string local;
  std::string central;
  for (const auto& e : entries) {
    // Must be taken before this entry's header is appended: it is the position of that header, and
    // the central directory refers back to it. The first entry gets 0.
    auto offset = static_cast<std::uint32_t>(local.size());
    // Local and central headers share this run of 26 bytes. Writing both through one lambda keeps
    // their sizes, method and checksum in agreement.
    auto common = [&](std::string& out) {
      u16(out, 20);        // version needed
      u16(out, 0);         // flags
      u16(out, e.method);
      u16(out, 0);         // time
      u16(out, 0x21);      // date: 1980-01-01
      u32(out, e.crc);
      // The compressed size is the true one, so the archive's layout stays readable. Only the
      // uncompressed size on the next line may be a false claim.
      u32(out, static_cast<std::uint32_t>(e.data.size()));
      u32(out, e.declared);
      u16(out, static_cast<std::uint32_t>(e.name.size()));
      u16(out, 0);         // extra field length
    };
    u32(local, 0x04034b50);
    common(local);
    local += e.name + e.data;
    u32(central, 0x02014b50);
    u16(central, 0x031e);  // made by: Unix
    common(central);
    u16(central, 0);       // comment length
    u16(central, 0);       // disk
    u16(central, 0);       // internal attributes
    // Marks the entry as a regular file with mode 0644, so it is not refused as a link or special
    // file before its size matters.
    u32(central, 0100644u << 16);
    u32(central, offset);
    central += e.name;
  }
  // The central directory starts where the local part ends, which is why the end record gives
  // local.size() as its offset.
  std::string out = local + central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  // The count appears twice, once for this disk and once for the whole archive; with a single disk
  // they are equal.
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, static_cast<std::uint32_t>(local.size()));
  u16(out, 0);
  return out;
}

// The inner call with Z_NULL returns zlib's starting value, and the outer call runs the data
// through it.
std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The limit of 2048 MiB is 0x80000000 bytes. In the second case 5 + (0x80000000 - 4) = 0x80000001,
// one byte too many, although each entry alone is within the limit. Only a running total catches
// it.
TEST(ExtractZip, DeclaredSizesAboveTwoGibibytesAreRefusedBeforeWriting) {
  // The length is given because the second byte is NUL and would otherwise end the string.
  const std::string empty_deflate("\x03\x00", 2);
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    bool refused_for_size;
  };
  const std::vector<Case> cases = {
      {"one entry past the limit", {{"big", empty_deflate, 8, 0x80000001u, 0}}, true},
      {"the sum of two entries past the limit",
       {{"small", "hello", 0, 5, crc_of("hello")}, {"big", empty_deflate, 8, 0x80000000u - 4, 0}}, true},
      // Exactly at the limit passes the size check; this archive then fails
      // because its data is not what it declares.
      {"exactly the limit", {{"big", empty_deflate, 8, 0x80000000u, 0}}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    {
      // The stream is closed at the end of this inner block, which flushes the archive to disk
      // before extract_zip opens it.
      std::ofstream out(dir / "download.zip", std::ios::binary);
      out << raw_zip(c.entries);
    }
    auto out = dir / "out";
    auto result = extract_zip(dir / "download.zip", out, dir / "download.zip");
    ASSERT_FALSE(result) << c.name;
    // Compared as a yes or no because the case exactly at the limit must fail too, but with some
    // other message.
    const bool size_error = result.error().text() == "adapter install failed: archive expands beyond the 2048 MiB limit";
    EXPECT_EQ(size_error, c.refused_for_size) << c.name << ": " << result.error().text();
    if (c.refused_for_size) {
      EXPECT_FALSE(std::filesystem::exists(out / "big")) << c.name << ": refused before the entry is written";
    }
    // "small" comes first and is written before "big" pushes the total over the limit. The check
    // thus runs entry by entry, and a refusal leaves earlier files in the output folder.
    if (c.entries.size() == 2) {
      EXPECT_EQ(read_all(out / "small"), "hello") << "entries before the limit are extracted";
    }
  }
}

// Serves one response per connection on a loopback port: `head` (status
// line and headers) and then `body`.
class LoopbackServer {
public:
  // With `hold_open` the connection stays open after the reply until the
  // client closes it: a body that stalls.
  LoopbackServer(std::string head, std::string body, bool hold_open = false)
      : head_(std::move(head)), body_(std::move(body)), hold_open_(hold_open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and tests do not collide. getsockname then
    // reads back the port that url() needs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    // Started last, when the socket is listening and every member that serve() reads has its
    // value.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The flag is set before the socket is shut down, so the thread finds a reason to leave both
    // when it waits in accept and when it is just finishing a reply. With `hold_open` it leaves
    // its read only once the client closes, and the join waits for that.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/server.zip", port_); }
  // Counts accepted connections. This equals the number of requests because the replies ask for
  // the connection to be closed.
  int requests() const { return requests_; }
  // Whether the reply of the last connection has been sent in full.
  bool sent() const { return sent_; }

private:
  // Handles one connection at a time on the server's own thread. A held connection therefore keeps
  // later clients waiting in the listen queue.
  void serve() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      ++requests_;
      char buffer[4096];
      std::string request;
      // Reads up to the blank line that ends the request headers. The search covers all the text
      // gathered so far, since the four bytes may be split between two reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // `head_` already ends its last header line with CRLF, so one more CRLF makes the blank line
      // before the body.
      auto reply = head_ + "\r\n" + body_;
      std::size_t off = 0;
      while (off < reply.size()) {
        // send may take only part of the reply, so `off` tracks what has gone out. MSG_NOSIGNAL
        // turns a connection closed by the client into an error return instead of a SIGPIPE that
        // would end the test process.
        auto n = ::send(client, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      sent_ = true;
      if (hold_open_)
        while (::read(client, buffer, sizeof buffer) > 0) {
        }
      ::close(client);
    }
  }
  std::string head_;
  std::string body_;
  bool hold_open_ = false;
  // The atomics are what the test thread and the server thread share while both run. The plain
  // members are set before the thread starts and do not change afterwards.
  std::atomic<bool> sent_{false};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The install runs on a runtime driven by the test thread, its download on
// an HTTP client whose limits run on the simulated clock.
class ArchiveInstall : public test::SimulatedRuntime {
protected:
  // Must stay declared before `env`, whose initializer builds the adapters path from it.
  TempDir dir;
  env::Environment env = env::Environment::from({{"TESSARIN_ADAPTERS_DIR", (dir / "adapters").string()}});
  // Plain http to the loopback server.
  http::Client http{ex, http::ClientOptions{.clock = clock, .allow_loopback_http = true}};

  // There are two layers of result. A failure of the task itself is thrown, while a refusal by the
  // installer is returned for the test to inspect.
  HarnessResult<std::filesystem::path> install(ServerArchive a) {
    auto out = rt::block_on(runtime, install_archive(std::move(a), http, env));
    if (!out) throw std::runtime_error(out.error().chain_text());
    return std::move(*out);
  }
  // The server file is stored with mode 0644, without an execute bit, so that a test can tell
  // whether the installer adds one.
  std::string zip_bytes() {
    auto path = make_zip(dir / "src.zip", {{"agy_acp_server.par", "#!/bin/sh\necho hi\n", 0100644}});
    return read_all(path);
  }
  // The name and version given here reappear in staging() and in the install paths the tests
  // check, so they must change together.
  ServerArchive archive(const std::string& url, std::optional<std::string> digest) {
    return {"antigravity-acp", "1.2.1", url, "agy_acp_server.par", digest.value_or("none"), digest, "Antigravity"};
  }
  // The name ends in the process id, which matches because the install runs inside the test
  // process. Tests use it to check that a failed install leaves no partial folder.
  std::filesystem::path staging() const {
    return dir / "adapters" / fmt::format(".tmp-antigravity-acp-1.2.1-{}", ::getpid());
  }
};

// The length is separate from the body so that a test can announce more than it sends.
std::string ok_head(std::size_t length) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n", length);
}

TEST_F(ArchiveInstall, InstallsWithAMatchingDigestOnce) {
  auto body = zip_bytes();
  LoopbackServer server(ok_head(body.size()), body);
  auto digest = sha512_hex(body);
  auto installed = install(archive(server.url(), digest));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, dir / "adapters/antigravity-acp/1.2.1/agy_acp_server.par");
  // The marker file holds the digest followed by a newline.
  EXPECT_EQ(read_all(dir / "adapters/antigravity-acp/1.2.1/.tessarin-install-ok"), digest + "\n");
  EXPECT_EQ(std::filesystem::status(*installed).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  EXPECT_FALSE(std::filesystem::exists(dir / "adapters/antigravity-acp/1.2.1/download.zip"));
  // The second install finds the finished one and does not contact the server, so the request
  // count stays at 1.
  ASSERT_TRUE(install(archive(server.url(), digest)));
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(ArchiveInstall, DigestMissingOrWrongIsRefused) {
  auto body = zip_bytes();
  LoopbackServer server(ok_head(body.size()), body);
  auto digest = sha512_hex(body);
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto missing = install(archive(server.url(), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "adapter install failed: the Antigravity ACP server archive (" + server.url() +
                                        ") has no pinned SHA-512 digest; refusing to install it");
  // Without a digest the install is refused before any connection is made.
  EXPECT_EQ(server.requests(), 0);

  // The first value has the proper length of 128 but is the wrong digest. The second is the right
  // digest in capitals, which shows that the comparison is case-sensitive.
  for (const auto& expected : {std::string(128, '0'), upper}) {
    auto wrong = install(archive(server.url(), expected));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "adapter install failed: download of the Antigravity ACP server (" + server.url() +
                                        ") failed: SHA-512 mismatch (expected " + expected + ", got " + digest + ")");
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_FALSE(std::filesystem::exists(dir / "adapters/antigravity-acp/1.2.1"));
  }
}

TEST_F(ArchiveInstall, AnnouncedOversizeIsRefusedBeforeWriting) {
  // No body is sent, so the refusal can only come from the announced length, one byte over the
  // limit. The digest is filler.
  LoopbackServer server(ok_head(max_archive_bytes + 1), "");
  auto result = install(archive(server.url(), std::string(128, 'a')));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "adapter install failed: download of the Antigravity ACP server (" + server.url() +
                                       ") failed: server reported an archive larger than the 768 MiB limit");
  EXPECT_FALSE(std::filesystem::exists(staging()));
}

TEST_F(ArchiveInstall, ArchiveWithoutTheExecutable) {
  auto body = read_all(make_zip(dir / "other.zip", {{"readme.txt", "x", {}}}));
  LoopbackServer server(ok_head(body.size()), body);
  // The digest matches, so the install gets past that check and fails only because the executable
  // is not in the archive.
  auto result = install(archive(server.url(), sha512_hex(body)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "adapter install failed: the Antigravity archive (" + server.url() +
                                       ") has no agy_acp_server.par");
  EXPECT_FALSE(std::filesystem::exists(staging()));
}

TEST_F(ArchiveInstall, ErrorStatusIsADownloadFailure) {
  LoopbackServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n", "");
  auto result = install(archive(server.url(), std::string(128, 'a')));
  ASSERT_FALSE(result);
  // Only fragments are checked here: the step that failed and the status code.
  EXPECT_NE(result.error().text().find("download of the Antigravity ACP server"), std::string::npos);
  EXPECT_NE(result.error().text().find("404"), std::string::npos);
}

TEST_F(ArchiveInstall, ABodyThatStallsForSixtySecondsFails) {
  auto body = zip_bytes();
  // Half the body, then silence on an open connection.
  LoopbackServer server(ok_head(body.size()), body.substr(0, body.size() / 2), true);
  // The lambda captures by reference, so `server` and `body` must outlive the task; finish() below
  // waits for it.
  auto handle = start([&]() { return install_archive(archive(server.url(), sha512_hex(body)), http, env); });
  // Time stands still until the half body is out, then jumps 20 seconds at
  // every look: a stalled body reaches the limit in a few looks.
  while (!handle.is_finished()) {
    // The socket is real while the time is simulated, so the loop keeps running ready work until
    // the bytes arrive. Three jumps of 20 seconds without new data make up the 60 second limit.
    runtime.run_ready();
    if (server.sent()) clock.advance(std::chrono::seconds(20));
  }
  auto joined = finish(handle);
  ASSERT_TRUE(joined) << joined.error().chain_text();
  // The outer result says that the task ran to its end; the inner one is the installer's own
  // answer.
  auto result = std::move(*joined);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "adapter install failed: download of the Antigravity ACP server (" + server.url() +
                                       ") failed: no data for 60s — check your network");
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_FALSE(std::filesystem::exists(dir / "adapters/antigravity-acp/1.2.1"));
}

}  // namespace
}  // namespace tessarin::harness::archive_install
