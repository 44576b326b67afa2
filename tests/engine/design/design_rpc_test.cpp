// The design and HTML page methods through the real engine program: an
// agent's client and a window's client (which holds WatchDesignRequests,
// answers DesignRespond and sends DesignReport) over real WebSockets, on a
// real checkout.
#include <chrono>
#include <filesystem>
#include <thread>

#include "apps/engine_process.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::design {
namespace {

using apps::testing::RunningEngine;

// The answer to call `id` sent earlier with send(): its `ok` as JSON text,
// or "err: " and the error.
std::string answer_of(test::RpcClient& c, std::uint64_t id) {
  // Waits for one call's answer on a connection that also carries stream items and other calls'
  // answers. A frame with another id, or one holding "item", is passed over, and so is a frame
  // with neither "ok" nor "err". A frame passed over is not put back by this loop.
  for (;;) {
    auto frame = c.read();
    // When read() gives nothing, the loop ends with a text that matches none of the expected
    // answers, so the comparison fails with a readable message instead of waiting forever.
    if (!frame) return "no answer";
    const auto* frame_id = frame->find("id");
    if (!frame_id || frame_id->as_uint() != id || frame->find("item")) continue;
    if (const auto* ok = frame->find("ok")) return json::write(*ok);
    if (const auto* err = frame->find("err")) return "err: " + json::write(*err);
  }
}

// Strings come back without quotes and other values as JSON text, so 1280 gives "1280" and true
// gives "true". A missing key gives "", the same as an empty string; use find() where that
// difference matters.
std::string member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  if (!m) return "";
  return m->is_string() ? m->as_string() : json::write(*m);
}

// Starts a fresh engine for the test with a checkout of two design files and a chat "c1" whose cwd
// is that checkout. The tests name design files relative to it.
struct DesignRpc : ::testing::Test {
  RunningEngine run;
  std::filesystem::path checkout;

  void SetUp() override {
    checkout = run.home.dir.path() / "project";
    test::write_file(checkout / "designs/home.html", "<h1>Home</h1>");
    // The length 8 is given because the literal's end would otherwise be found by its terminator;
    // the file is 8 + 1000 = 1008 bytes. Its first byte is not valid UTF-8, so a read that treated
    // the file as text would show up in the asset test.
    test::write_file(checkout / "designs/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, 'p'));
    // Must be set before start(), since a process gets its environment when it is launched.
    // PublishHtmlOnlyInsideARunningTurn relies on it to keep a turn open.
    run.env["TESSARIN_MOCK_QUESTION"] = "1";
    run.start();
    // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs and
    // prints the engine's error output.
    ASSERT_EQ(run.call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":")" + run.device + R"(","cwd":")" +
                                     checkout.string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }
  void TearDown() override {
    if (HasFailure() && run.engine) std::cerr << "engine err:\n" << run.engine->err() << std::endl;
    run.stop();
  }

  // Opens a connection of its own beside run.client, so one test can play both window and agent.
  // The caller owns it and must keep it alive for as long as it should count as a window.
  std::unique_ptr<test::RpcClient> window() { return apps::testing::connect_when_ready(*run.engine, run.home); }
};

// Shows the order of the checks: a bad path or viewport is reported even though no window is
// there, and the missing window is named once the parameters hold up.
TEST_F(DesignRpc, WithoutAWindowNothingIsRendered) {
  EXPECT_EQ(run.call("DesignOpen", R"({"chatId":"c1","path":"designs/home.html"})"),
            R"(err: "Open Tessarin to render designs")");
  EXPECT_EQ(run.call("DesignOpen", R"({"chatId":"c1","path":"designs/none.html"})"),
            R"(err: "designs/none.html does not exist in the checkout")");
  // A path of blanks counts as no path. The raw string needs the delimiter x because the expected
  // text itself contains a parenthesis followed by a quote, which would end a plain raw string
  // early.
  EXPECT_EQ(run.call("DesignOpen", R"({"chatId":"c1","path":"  "})"),
            R"x(err: "bad params: A design path is required (or canvas: true)")x");
  EXPECT_EQ(run.call("DesignScreenshot", R"({"chatId":"c1","path":"designs/home.html","viewport":"wide"})"),
            R"(err: "bad params: viewport must be fit, desktop, tablet, mobile or a width from 240 to 3840 CSS px")");
  EXPECT_EQ(run.call("DesignScreenshot", R"({"chatId":"c1","path":"designs/home.html"})"),
            R"(err: "Open Tessarin to render designs")");
  EXPECT_EQ(run.call("PreviewHtml", R"({"chatId":"c1","html":"<p>x</p>"})"), R"(err: "Open Tessarin to preview pages")");
  // An answer to a request that nobody waits for is accepted quietly, so a window that answers too
  // late gets no error.
  EXPECT_EQ(run.call("DesignRespond", R"({"requestId":"design-nobody","ok":true})"), "{}");
  EXPECT_EQ(run.call("DesignConsole", R"({"chatId":"c1"})"), R"({"entries":[]})");
}

// One thread plays both sides here, so the order of the steps matters: the agent sends, the window
// takes the item and responds, and then the agent's answer is read. Each request must be taken off
// the stream before the next one is checked.
TEST_F(DesignRpc, OpenScreenshotReportsAndPreviewWithAWindow) {
  auto win = window();
  ASSERT_TRUE(win);
  const std::uint64_t watch = 1;
  win->send(watch, "WatchDesignRequests", "null");
  // The stream is open once the engine sees a watcher.
  std::string opened;
  // Tries for about 2 seconds (200 times 10 ms) plus the time of the calls. It stops at the first
  // "{}", so one accepted open is expected on the stream and the next item can be the
  // screenshot's.
  for (int i = 0; i < 200; ++i) {
    opened = run.call("DesignOpen", R"({"chatId":"c1","canvas":true,"viewport":1280})");
    if (opened == "{}") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(opened, "{}");
  auto open_item = win->next_item(watch);
  EXPECT_EQ(member(open_item, "kind"), "open");
  EXPECT_EQ(member(open_item, "canvas"), "true");
  EXPECT_EQ(member(open_item, "viewport"), "1280");
  // Checked with find() because member() would give "" for a path that is absent as well as for
  // one that is empty.
  EXPECT_EQ(open_item.find("path"), nullptr);

  // A screenshot: the window renders and answers; the agent gets the image.
  auto& agent = *run.client;
  const auto shot = run.next_id++;
  // Uses send() rather than call(): the answer comes after the window responds further down, and
  // waiting for it here would block the thread that has to respond. The path and viewport are
  // written loosely so that the request shows them tidied, "./designs//home.html" as
  // "designs/home.html" and "Mobile" as "mobile".
  agent.send(shot, "DesignScreenshot", R"({"chatId":"c1","path":"./designs//home.html","viewport":"Mobile"})");
  auto request = win->next_item(watch);
  EXPECT_EQ(member(request, "kind"), "screenshot");
  EXPECT_EQ(member(request, "path"), "designs/home.html");
  EXPECT_EQ(member(request, "viewport"), "mobile");
  // The requestId copied from the stream item ties this response to the waiting screenshot call;
  // the 100 is just this call's id on the window's connection.
  EXPECT_EQ(win->call(100, "DesignRespond",
                      R"({"requestId":")" + member(request, "requestId") + R"(","ok":true,"base64":"iVBORw==","width":390,"height":844})"),
            "{}");
  // The window named no mime, so the answer falls back to image/png. The next case gives
  // image/jpeg and gets it back.
  EXPECT_EQ(answer_of(agent, shot), R"({"mime":"image/png","base64":"iVBORw==","width":390,"height":844})");

  // An image text that is not plain Base64 reaches the agent as given.
  const auto odd = run.next_id++;
  agent.send(odd, "DesignScreenshot", R"({"chatId":"c1","path":"designs/home.html"})");
  auto odd_request = win->next_item(watch);
  win->call(99, "DesignRespond",
            R"({"requestId":")" + member(odd_request, "requestId") +
                R"(","ok":true,"mime":"image/jpeg","base64":"iV\"B\\O\n","width":1,"height":2})");
  // The text holds a quote, a backslash and a newline, so it has to be escaped again in the
  // answer. Pasted in unescaped, the quote would end the JSON string early.
  EXPECT_EQ(answer_of(agent, odd), R"({"mime":"image/jpeg","base64":"iV\"B\\O\n","width":1,"height":2})");

  // A render error is passed on as the window gave it.
  const auto failed = run.next_id++;
  agent.send(failed, "DesignScreenshot", R"({"chatId":"c1","path":"designs/home.html"})");
  auto second = win->next_item(watch);
  win->call(101, "DesignRespond", R"({"requestId":")" + member(second, "requestId") + R"(","ok":false,"error":"page crashed"})");
  EXPECT_EQ(answer_of(agent, failed), R"(err: "page crashed")");

  // Page reports: the loaded page becomes the screenshot's default path.
  EXPECT_EQ(win->call(102, "DesignReport", R"({"chatId":"c1","kind":"loaded","path":"designs/home.html"})"), "{}");
  EXPECT_EQ(win->call(103, "DesignReport", R"({"chatId":"c1","kind":"console","level":"warn","message":"careful"})"), "{}");
  EXPECT_EQ(win->call(104, "DesignReport", R"({"chatId":"c1","kind":"selection","selection":{"tag":"h1"}})"), "{}");
  EXPECT_EQ(win->call(105, "DesignReport", R"({"chatId":"c1","kind":"tilt"})"),
            R"(err: "bad params: unknown design report kind: tilt")");
  // With clear the call still answers the entries it is about to drop. The next DesignConsole call
  // finds none, but the page is still there.
  auto console = run.call("DesignConsole", R"({"chatId":"c1","clear":true})");
  // The value of "at" is a time taken while the test runs, so the text before and after it is
  // compared instead of the whole answer.
  EXPECT_TRUE(console.starts_with(R"({"entries":[{"level":"warn","message":"careful","at":)")) << console;
  EXPECT_TRUE(console.ends_with(R"(],"page":{"path":"designs/home.html"}})")) << console;
  EXPECT_EQ(run.call("DesignConsole", R"({"chatId":"c1"})"), R"({"entries":[],"page":{"path":"designs/home.html"}})");
  EXPECT_EQ(run.call("DesignSelection", R"({"chatId":"c1"})"), R"({"selection":{"tag":"h1"}})");
  // A deleted chat's page reports go with it.
  EXPECT_EQ(win->call(110, "DesignReport", R"({"chatId":"gone","kind":"loaded","path":"designs/home.html"})"), "{}");
  ASSERT_EQ(run.call("Mutate", R"({"op":"createChat","chatId":"gone","deviceId":")" + run.device + R"(","cwd":")" +
                                   checkout.string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  ASSERT_EQ(run.call("Mutate", R"({"op":"deleteChat","chatId":"gone"})"), R"({"ok":true})");
  // The report for this chat was accepted before the chat was created. Had it outlived the delete,
  // the answer would carry a "page" member, as it does for c1 above.
  EXPECT_EQ(run.call("DesignConsole", R"({"chatId":"gone"})"), R"({"entries":[]})");
  const auto by_default = run.next_id++;
  agent.send(by_default, "DesignScreenshot", R"({"chatId":"c1"})");
  auto third = win->next_item(watch);
  EXPECT_EQ(member(third, "path"), "designs/home.html");
  // An "ok" response with an empty image is turned into an error for the agent, so a caller does
  // not receive a blank picture as a success.
  win->call(106, "DesignRespond", R"({"requestId":")" + member(third, "requestId") + R"(","ok":true,"base64":""})");
  EXPECT_EQ(answer_of(agent, by_default), R"(err: "The Design surface answered without an image")");

  // An HTML preview through the same window.
  const auto preview = run.next_id++;
  agent.send(preview, "PreviewHtml", R"({"chatId":"c1","html":"<p>hi</p>","width":800,"appearance":"dark"})");
  auto fourth = win->next_item(watch);
  EXPECT_EQ(member(fourth, "kind"), "htmlPreview");
  EXPECT_EQ(member(fourth, "html"), "<p>hi</p>");
  EXPECT_EQ(member(fourth, "appearance"), "dark");
  win->call(107, "DesignRespond",
            R"({"requestId":")" + member(fourth, "requestId") +
                R"(","ok":true,"base64":"AAAA","width":800,"height":600,"contentHeight":812.2,"console":[["log","hi"]]})");
  // The answer is reshaped on the way: the content height 812.2 is rounded up to 813, and the
  // console pair ["log","hi"] becomes an object with level and message.
  EXPECT_EQ(answer_of(agent, preview),
            R"({"mime":"image/png","base64":"AAAA","width":800,"height":600,"contentHeight":813,"console":[{"level":"log","message":"hi"}]})");
  // Appearance is matched by exact case, unlike the viewport, where "Mobile" was accepted above.
  EXPECT_EQ(run.call("PreviewHtml", R"({"chatId":"c1","html":"<p>x</p>","appearance":"Dark"})"),
            R"(err: "bad params: appearance must be light or dark")");
  EXPECT_EQ(run.call("PreviewHtml", R"({"chatId":"c1","html":"<p>x</p>","width":239})"),
            R"(err: "bad params: width must be 240 to 1600 CSS px")");
}

// No window is opened in this test: reading assets and writing exports and the canvas work on the
// checkout's files without one.
TEST_F(DesignRpc, AssetsExportsAndTheCanvasOnARealCheckout) {
  auto asset = run.call("ReadDesignAsset", R"({"chatId":"c1","path":"designs/logo.png"})");
  auto parsed = json::parse(asset);
  ASSERT_TRUE(parsed && parsed->is_object()) << asset;
  EXPECT_EQ(member(*parsed, "mime"), "image/png");
  // value_or("") turns a failed decode into a plain mismatch with the file's 1008 bytes.
  EXPECT_EQ(bytes::base64_decode(member(*parsed, "base64")).value_or(""), test::read_file(checkout / "designs/logo.png"));
  // The fixture writes no README.md, yet the answer is about its place and not its absence, so the
  // folder rule is applied first.
  EXPECT_EQ(run.call("ReadDesignAsset", R"({"chatId":"c1","path":"README.md"})"),
            R"x(err: "bad params: README.md is outside designs/; the Design view only loads files under designs/ (and none whose name starts with a dot)")x");

  // The fixture has no designs/exports folder; the write has to create it.
  EXPECT_EQ(run.call("WriteDesignExport",
                     R"({"chatId":"c1","path":"designs/exports/home.png","base64":")" + bytes::base64_encode("PNGDATA") + R"("})"),
            R"({"path":"designs/exports/home.png"})");
  EXPECT_EQ(test::read_file(checkout / "designs/exports/home.png"), "PNGDATA");
  // The first 32 characters end right after "invalid base64", which leaves any detail that follows
  // out of the comparison.
  EXPECT_EQ(run.call("WriteDesignExport", R"({"chatId":"c1","path":"designs/exports/a.png","base64":"@@@@"})").substr(0, 32),
            R"(err: "bad params: invalid base64)");
  // 25 MiB is 26,214,400 bytes, or 34,952,536 Base64 characters, and this text is 5 longer. Its
  // length is one more than a multiple of 4, which no valid Base64 has, so the size error also
  // shows that the size is judged before the text is decoded.
  EXPECT_EQ(run.call("WriteDesignExport", R"({"chatId":"c1","path":"designs/exports/a.png","base64":")" +
                                              std::string(34'952'541, 'A') + R"("})"),
            R"(err: "bad params: designs/exports/a.png is larger than 25 MiB")");

  auto first = run.call("WriteDesignCanvas", R"({"chatId":"c1","text":"{\"items\":[]}"})");
  EXPECT_TRUE(first.starts_with(R"({"written":true,"hash":")")) << first;
  auto refused = run.call("WriteDesignCanvas", R"({"chatId":"c1","text":"{\"items\":[1]}"})");
  // Cutting the written:true part off the first answer leaves its hash member, so the refusal must
  // carry the hash of the text already stored. A caller can then retry with that hash as
  // expectedHash, as the next call does.
  EXPECT_EQ(refused, R"({"written":false,)" + first.substr(std::string(R"({"written":true,)").size()));
  const auto hash = member(*json::parse(refused), "hash");
  EXPECT_TRUE(run.call("WriteDesignCanvas", R"({"chatId":"c1","text":"{\"items\":[1]}","expectedHash":")" + hash + R"("})")
                  .starts_with(R"({"written":true,)"));
  EXPECT_EQ(test::read_file(checkout / "designs/canvas.json"), R"({"items":[1]})");
  // One byte over 1 MiB (1,048,576). No expectedHash is given although the file exists, so the
  // size error comes ahead of the written:false answer.
  EXPECT_EQ(run.call("WriteDesignCanvas", R"({"chatId":"c1","text":")" + std::string(1'048'577, ' ') + R"("})"),
            R"(err: "bad params: designs/canvas.json is larger than 1 MiB")");
}

// Page files under the engine's home: the published pages.
std::vector<std::filesystem::path> page_files(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // The error_code forms keep a missing folder, or one that vanishes while the engine is working,
  // from throwing. An error ends the walk, and the files found up to then are returned.
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().ends_with("-page.html")) found.push_back(it->path());
  return found;
}

TEST_F(DesignRpc, PublishHtmlOnlyInsideARunningTurn) {
  const std::string page = R"({"chatId":"c1","title":"  Report  ","html":"<h1>Done</h1>"})";
  const std::string no_turn =
      R"(err: "bad params: This chat has no running turn on this device; show_html only works from inside a turn.")";
  EXPECT_EQ(run.call("PublishHtml", page), no_turn);
  // There is still no turn here, so the title and page errors show that the content is checked
  // before the turn.
  EXPECT_EQ(run.call("PublishHtml", R"({"chatId":"c1","title":"   ","html":"x"})"), R"(err: "bad params: title is empty")");
  EXPECT_EQ(run.call("PublishHtml", R"({"chatId":"c1","title":"t","html":"  "})"), R"(err: "bad params: The page is empty.")");
  EXPECT_TRUE(page_files(run.home.dir.path()).empty());

  // The mock's question holds the turn open.
  auto queued = run.call("QueueCommand", R"({"chatId":"c1","command":{"kind":"run","messageId":"m1","request":{"prompt":"plan it","cwd":)" +
                                             json::write(json::Value(checkout.string())) +
                                             R"(,"sandbox":"workspace-write","harness":"mock"}}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  std::string published;
  // A commandId means the command was queued, not that the turn has begun, so publishing is
  // retried for about 10 seconds (500 times 20 ms) until the answer is no longer the refusal.
  for (int i = 0; i < 500; ++i) {
    published = run.call("PublishHtml", page);
    if (published != no_turn) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(published.starts_with(R"({"id":"h:)")) << published;
  // The title has lost its outer blanks, and "<h1>Done</h1>" is 4 + 4 + 5 = 13 bytes.
  EXPECT_TRUE(published.ends_with(R"(","title":"Report","bytes":13})")) << published;
  auto files = page_files(run.home.dir.path());
  // Exactly one file also shows that the refused tries in the loop above left nothing behind.
  ASSERT_EQ(files.size(), 1u);
  const auto id = member(*json::parse(published), "id");
  // The colon of the id becomes an underscore in the file name: "h:" and the rest of the id give
  // "h_", that rest and "-page.html".
  EXPECT_EQ(files[0].filename().string(), "h_" + id.substr(2) + "-page.html");
  EXPECT_EQ(test::read_file(files[0]), "<h1>Done</h1>");

  // After the turn, the page is refused and leaves no file.
  auto stopped = run.call("QueueCommand", R"({"chatId":"c1","command":{"kind":"interrupt"}})");
  ASSERT_TRUE(stopped.starts_with(R"({"commandId":")")) << stopped;
  // Pages published while the turn was still ending were delivered to it;
  // every refused one leaves no file.
  std::string after;
  // Starts at 1 for the "Report" page published above. The loop adds the late pages that the
  // ending turn still accepted, so the final file count does not depend on how fast the interrupt
  // takes effect.
  std::size_t delivered = 1;
  for (int i = 0; i < 500; ++i) {
    after = run.call("PublishHtml", R"({"chatId":"c1","title":"Late","html":"<p>late</p>"})");
    if (after == no_turn) break;
    if (after.starts_with(R"({"id":"h:)")) ++delivered;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after, no_turn);
  EXPECT_EQ(run.call("PublishHtml", R"({"chatId":"c1","title":"Late","html":"<p>late</p>"})"), no_turn);
  EXPECT_EQ(page_files(run.home.dir.path()).size(), delivered);
}

}  // namespace
}  // namespace tessarin::engine::design
