// Pages served through the design scheme: loads, asset answers, frames,
// snapshots, PDF, evaluations, page messages, navigation and the clipboard.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <iostream>
#include <regex>

#include "design_webview/design_fixture.hpp"

namespace tessarin::test {
namespace {

using namespace std::chrono_literals;

TEST_F(DesignWebviewTest, ALoadAsksForItsDocumentAndReportsStartCommitAndFinish) {
  create(1);
  load_site(1, {{"index.html", {coloured_page("#00ff00")}}});
  ASSERT_FALSE(requested.empty());
  EXPECT_EQ(requested.front(), prefix(1) + "index.html");
  std::vector<std::string> steps;
  for (const auto& p : seen)
    if (p.id == 1 && (p.type == 'L' || p.type == 'C')) steps.push_back(std::string(1, p.type) + ":" + p.payload);
  EXPECT_EQ(steps, (std::vector<std::string>{"L:started", "C:" + prefix(1) + "index.html", "L:finished"}));
}

TEST_F(DesignWebviewTest, LoadsOutsideThePagesPrefixDoNothingAndTheLetterCaseOfThePrefixDoesNotMatter) {
  create(1);
  for (const std::string url : {"tessarin-design://chat2/index.html", "https://example.com/", "about:blank",
                                "file:///etc/passwd", "tessarin-design://chat1"})
    command(1, "load", R"("url":)" + json_string(url));
  for (const auto& p : child().drain(1500ms)) EXPECT_TRUE(p.type != 'A' && p.type != 'L') << p.type << p.payload;

  command(1, "load", R"("url":"TESSARIN-DESIGN://Chat1/index.html")");
  auto asked = child().wait_for('A', 1, patience);
  ASSERT_TRUE(asked);
  // WebKit keeps the host as written.
  EXPECT_TRUE(g_ascii_strcasecmp(std::string(boost::json::parse(asked->payload).as_object().at("uri").as_string()).c_str(),
                                 "tessarin-design://chat1/index.html") == 0)
      << asked->payload;
}

TEST_F(DesignWebviewTest, AssetAnswersCarryTheirStatusAndReasonAndASecondAnswerIsIgnored) {
  // The bridge (the isolated world, which may post) fetches three resources
  // once the page has loaded and posts what came back.
  const std::string bridge =
      "addEventListener('load',()=>{Promise.all(['ok.txt','missing.txt','nostatus.txt'].map(n=>fetch(n).then("
      "r=>r.text().then(t=>r.status+' '+r.statusText+' '+t),e=>'failed'))).then(v=>"
      "webkit.messageHandlers.tessarinDesign.postMessage(v.join('|')))})";
  create(1, R"("bridge":)" + json_string(bridge) + R"(,"relay":"")");
  std::map<std::string, Served> site = {{"index.html", {coloured_page("white")}},
                                        {"ok.txt", {"fine", 200, "text/plain"}},
                                        {"missing.txt", {"gone", 404, "text/plain"}}};
  command(1, "load", R"("url":)" + json_string(prefix(1) + "index.html"));
  std::uint64_t nostatus = 0;
  auto message = child().wait_for(
      [&](const WebviewPacket& p) {
        if (p.type == 'A') {
          const auto request = boost::json::parse(p.payload).as_object();
          const std::string uri(request.at("uri").as_string());
          const auto req = request.at("req").to_number<std::uint64_t>();
          const std::string path = uri.substr(prefix(1).size());
          if (path == "nostatus.txt") {
            nostatus = req;
            // No status member at all.
            command(1, "asset", R"("req":)" + std::to_string(req) + R"(,"data":"","mime":"text/plain")");
          } else if (site.count(path)) {
            answer(1, req, site[path]);
            // Answered twice: the second is not for a pending request any more.
            answer(1, req, {"again", 500, "text/plain"});
          }
        }
        return p.type == 'M' && p.id == 1;
      },
      patience);
  ASSERT_TRUE(message) << child().stderr_text();
  ASSERT_NE(nostatus, 0u);
  const std::string results = message->payload;
  EXPECT_NE(results.find("200 OK fine"), std::string::npos) << results;
  EXPECT_NE(results.find("404 Not Found gone"), std::string::npos) << results;
  EXPECT_EQ(results.find("again"), std::string::npos) << results;
  // Status 0 is no HTTP status: WebKit fails that fetch or shows it as 0.
  const std::string third = results.substr(results.rfind('|') + 1);
  EXPECT_TRUE(third == "failed" || third.starts_with("0 ")) << third;
}

TEST_F(DesignWebviewTest, ClosingAPageWithRequestsPendingFailsThemAndTheProcessGoesOn) {
  create(1);
  // The document's stylesheet is never answered.
  load_site(1, {{"index.html", {coloured_page("white", "")}}});
  const std::string bridge =
      "addEventListener('load',()=>{fetch('never.css').then(()=>{},()=>{});"
      "webkit.messageHandlers.tessarinDesign.postMessage('asked')})";
  create(2, R"("bridge":)" + json_string(bridge) + R"(,"relay":"")");
  command(2, "load", R"("url":)" + json_string(prefix(2) + "index.html"));
  auto asked = serve_until(2, {{"index.html", {coloured_page("white")}}},
                           [](const WebviewPacket& p) { return p.type == 'A' && p.payload.find("never.css") != std::string::npos; });
  ASSERT_TRUE(asked);
  command(2, "close");
  // The other page still answers, and the closed one is gone.
  EXPECT_EQ(eval_text(1, "'still here'"), "still here");
  command(2, "eval", R"("token":3,"script":"1")");
  for (const auto& p : child().drain(800ms)) EXPECT_NE(p.id, 2u) << p.type;
}

TEST_F(DesignWebviewTest, FramesHaveTheAskedSizeInOpaqueBgraAndNoneOfAnOldSizeFollowsAResize) {
  create(1);
  load_site(1, {{"index.html", {coloured_page("#204080")}}});
  for (const auto& p : child().drain(300ms)) EXPECT_NE(p.type, 'F') << "frames are off until visible asks";

  command(1, "resize", R"("width":320,"height":180,"scale":1,"zoom":1)");
  command(1, "visible", R"("render":true,"frames":true)");
  std::optional<WebviewFrame> frame;
  std::optional<WebviewPacket> packet;
  for (int tries = 0; tries < 200; ++tries) {
    packet = child().wait_for('F', 1, patience);
    ASSERT_TRUE(packet);
    frame = WebviewFrame::of(*packet);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 180u);
    if (frame->bgra(160, 90) == 0xFF204080u) break;
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(packet->payload.size(), 320u * 180 * 4 + 12);
  EXPECT_EQ(frame->scale, 1.0f);
  // Little-endian 0xAARRGGBB is the byte order blue, green, red, alpha.
  for (auto [x, y] : {std::pair{0u, 0u}, {319u, 0u}, {0u, 179u}, {319u, 179u}, {160u, 90u}})
    EXPECT_EQ(frame->bgra(x, y), 0xFF204080u) << x << "," << y;

  // A new size: after the resize, only frames of that size arrive.
  command(1, "visible", R"("render":true,"frames":false)");
  child().drain(400ms);
  command(1, "resize", R"("width":97,"height":61,"scale":2,"zoom":1)");
  command(1, "visible", R"("render":true,"frames":true)");
  for (int i = 0; i < 3; ++i) {
    // A change of colour damages the window, so a frame comes whether or
    // not the resize's own frame went out before frames were back on.
    command(1, "eval", "\"script\":" + json_string("document.body.style.background='#20408" + std::to_string(i) + "'"));
    auto next = child().wait_for('F', 1, patience);
    ASSERT_TRUE(next);
    auto resized = WebviewFrame::of(*next);
    EXPECT_EQ(resized->width, 97u);
    EXPECT_EQ(resized->height, 61u);
    EXPECT_EQ(resized->scale, 2.0f);
  }
}

TEST_F(DesignWebviewTest, ResizeClampsItsValues) {
  create(1);
  load_site(1, {{"index.html", {coloured_page("red")}}});
  // Only width and height: scale 0.5 and zoom 0.05; the sizes are clamped too.
  command(1, "resize", R"("width":0,"height":99999)");
  command(1, "visible", R"("render":1,"frames":1)");
  auto packet = child().wait_for('F', 1, std::chrono::seconds(60));
  ASSERT_TRUE(packet);
  auto frame = WebviewFrame::of(*packet);
  EXPECT_EQ(frame->width, 1u);
  EXPECT_EQ(frame->height, 8192u);
  EXPECT_EQ(frame->scale, 0.5f);
}

// Width and height of a PNG, when it decodes as one.
std::optional<std::pair<int, int>> png_size(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  std::optional<std::pair<int, int>> size;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr))
    if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader))
      size = std::pair{gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image)};
  g_object_unref(loader);
  return size;
}

TEST_F(DesignWebviewTest, SnapshotsOfTheVisibleAreaAndTheWholeDocumentArePngs) {
  create(1);
  command(1, "resize", R"("width":300,"height":200,"scale":1,"zoom":1)");
  load_site(1, {{"index.html", {coloured_page("teal", "<div style='height:1500px'></div>")}}});
  // A hidden page has nothing to take a snapshot of: render it, without frames.
  command(1, "visible", R"("render":1,"frames":0)");
  // One at a time: WebKit fails a snapshot asked while another is taken,
  // which the program reports as a failed reply.
  std::map<std::uint32_t, WebviewPacket> replies;
  for (const char* members : {R"("token":0)", R"("token":11)", R"("token":12,"full":true)"}) {
    command(1, "snapshot", members);
    auto reply = child().wait_for('P', 1, patience);
    ASSERT_TRUE(reply) << "no answer to " << members;
    replies[reply->token()] = *reply;
  }
  for (auto& [token, reply] : replies) {
    ASSERT_TRUE(reply.ok()) << token << ": " << reply.data();
    EXPECT_TRUE(reply.data().starts_with("\x89PNG\r\n\x1a\n")) << token << ": " << reply.data().substr(0, 16);
  }
  EXPECT_EQ(png_size(replies[11].data()), (std::pair{300, 200}));
  const auto full = png_size(replies[12].data());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->first, 300);
  EXPECT_GE(full->second, 1500);
}

TEST_F(DesignWebviewTest, APdfIsMadeAtTheAskedPaperSize) {
  create(1);
  load_site(1, {{"index.html", {coloured_page("white", "<h1>Printed</h1>")}}});
  command(1, "pdf", R"("token":21,"width":300,"height":450)");
  auto reply = child().wait_for('D', 1, std::chrono::seconds(60));
  ASSERT_TRUE(reply) << child().stderr_text();
  EXPECT_EQ(reply->token(), 21u);
  ASSERT_TRUE(reply->ok()) << reply->data();
  const std::string pdf(reply->data());
  EXPECT_TRUE(pdf.starts_with("%PDF"));
  std::smatch box;
  ASSERT_TRUE(std::regex_search(pdf, box, std::regex(R"(/MediaBox \[0 0 ([0-9.]+) ([0-9.]+)\])")));
  EXPECT_NEAR(std::stod(box[1]), 300, 1);
  EXPECT_NEAR(std::stod(box[2]), 450, 1);
  // With token 0 only a failure answers.
  command(1, "pdf", R"("width":300,"height":450)");
  for (const auto& p : child().drain(3s)) EXPECT_NE(p.type, 'D');
}

TEST_F(DesignWebviewTest, EvaluationsAnswerWithTheirTokenAValueOrAnError) {
  create(1);
  load_site(1, {{"index.html", {coloured_page("white")}}});
  command(1, "eval", R"("script":"window.untokened = 1")");
  const auto number = eval(1, "6*7");
  EXPECT_EQ(number.size(), 1u) << boost::json::serialize(number);
  EXPECT_TRUE(number.contains("token"));
  EXPECT_EQ(eval_text(1, "'a' + 'b'"), "ab");
  const auto thrown = eval(1, "throw new Error('boom')");
  ASSERT_TRUE(thrown.contains("error"));
  EXPECT_NE(std::string(thrown.at("error").as_string()).find("boom"), std::string::npos);
  EXPECT_FALSE(thrown.contains("value"));
  // The untokened evaluation ran (in the same world) and answered nothing.
  EXPECT_EQ(eval_text(1, "String(window.untokened)"), "1");
  for (const auto& p : seen) EXPECT_NE(p.type, 'J') << p.payload;
  for (const auto& p : child().take_passed()) EXPECT_NE(p.type, 'J') << p.payload;
}

TEST_F(DesignWebviewTest, PageMessagesUpTo65536BytesArePassedOnAndLongerOnesDropped) {
  create(1);
  load_site(1, {{"index.html", {coloured_page("white")}}});
  for (int size : {65536, 65537, 3})
    command(1, "eval",
            "\"script\":" + json_string("webkit.messageHandlers.tessarinDesign.postMessage('x'.repeat(" +
                                           std::to_string(size) + "))"));
  command(1, "eval", "\"script\":" + json_string("webkit.messageHandlers.tessarinDesign.postMessage(12)"));
  std::vector<std::size_t> sizes;
  while (sizes.empty() || sizes.back() != 3) {
    auto message = child().wait_for('M', 1, patience);
    ASSERT_TRUE(message);
    sizes.push_back(message->payload.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 3}));
  for (const auto& p : child().drain(500ms)) EXPECT_NE(p.type, 'M');
}

TEST_F(DesignWebviewTest, TheCursorChangesOnceOverALinkTheUsersClickIsHandedOutAndAScriptNavigationIgnored) {
  create(1);
  command(1, "resize", R"("width":400,"height":300,"scale":1,"zoom":1)");
  // An https link: WebKit does not start a plain-http navigation from a page
  // of a secure scheme at all, so there would be nothing to hand out.
  const std::string body =
      "<a id=l href='https://example.com/elsewhere' style='position:absolute;left:0;top:0;width:200px;height:100px;"
      "display:block'>link</a>";
  load_site(1, {{"index.html", {coloured_page("white", body)}}});
  // Rendered, without frames: nothing fills the pipe while the test sends.
  command(1, "visible", R"("render":1,"frames":0)");

  // Pointer once over the link, however often the mouse moves on it.
  command(1, "move", R"("x":50,"y":50)");
  command(1, "move", R"("x":60,"y":50)");
  command(1, "move", R"("x":300,"y":250)");
  std::vector<std::string> cursors;
  while (cursors.size() < 2) {
    auto cursor = child().wait_for('U', 1, patience);
    ASSERT_TRUE(cursor) << "cursors so far: " << cursors.size();
    cursors.push_back(cursor->payload);
  }
  for (const auto& p : child().drain(1500ms))
    if (p.type == 'U') cursors.push_back(p.payload);
  EXPECT_EQ(cursors, (std::vector<std::string>{"pointer", "default"}));

  // The user's click on a web link is handed to the parent; the page stays.
  command(1, "move", R"("x":50,"y":50)");
  command(1, "down", R"("x":50,"y":50,"button":1)");
  command(1, "up", R"("x":50,"y":50,"button":1)");
  auto handed = child().wait_for('X', 1, patience);
  ASSERT_TRUE(handed) << child().stderr_text();
  EXPECT_EQ(handed->payload, "https://example.com/elsewhere");

  command(1, "eval", R"("script":"location.href='http://127.0.0.1:9/by-script'")");
  for (const auto& p : child().drain(1500ms)) {
    EXPECT_NE(p.type, 'X') << p.payload;
    EXPECT_FALSE(p.type == 'L' || p.type == 'C') << p.payload;
  }
  EXPECT_EQ(eval_text(1, "location.href"), prefix(1) + "index.html");
}

TEST_F(DesignWebviewTest, CopyAndCutHandOutTheSelectionAndCutDeletesIt) {
  create(1);
  load_site(1, {{"index.html", {coloured_page("white", "<input id=i value='hello world'><p id=p>para</p>")}}});
  eval(1, "let i=document.getElementById('i');i.focus();i.setSelectionRange(0,5)");
  command(1, "copy");
  auto copied = child().wait_for('K', 1, patience);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->payload, "hello");
  command(1, "cut");
  auto cut = child().wait_for('K', 1, patience);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->payload, "hello");
  EXPECT_EQ(eval_text(1, "document.getElementById('i').value"), " world");
  // An empty selection is sent too.
  eval(1, "document.activeElement.blur();getSelection().removeAllRanges()");
  command(1, "copy");
  auto empty = child().wait_for('K', 1, patience);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");
}

TEST_F(DesignWebviewTest, AKilledPageReportsItsEndAndComesBackOnReload) {
  create(1);
  load_site(1, {{"index.html", {coloured_page("white", "<input id=i>")}}});
  command(1, "kill");
  auto ended = child().wait_for('T', 1, patience);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->payload.empty());
  auto error = child().wait_for('E', 1, patience);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload, "The design stopped responding. Reload to continue.");
  command(1, "reload");
  auto back = serve_until(1, {{"index.html", {coloured_page("white", "<input id=i>")}}},
                          [](const WebviewPacket& p) { return p.type == 'L' && p.payload == "finished"; });
  ASSERT_TRUE(back);
  // Text goes in at the selection.
  eval(1, "document.getElementById('i').focus()");
  command(1, "text", R"("text":"typed")");
  EXPECT_EQ(eval_text(1, "document.getElementById('i').value"), "typed");
}

}  // namespace
}  // namespace tessarin::test
