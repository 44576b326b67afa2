// A tab's navigation state, its menus sent to the parent, the clipboard and
// the input-method bridge.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser_webview/browser_fixture.hpp"
#include "support/proc_table.hpp"

namespace tessarin::test {
namespace {

using namespace std::chrono_literals;

// A two-page history is walked to both ends: at /a there is nothing behind, at /b nothing ahead,
// and going back swaps the two flags. The failure and the refused addresses come after that, so
// they run on a tab that already has a page to keep.
TEST_F(BrowserWebviewTest, TheStateFollowsLoadsFailuresBackAndForward) {
  server.set("/a", html("<title>Page A</title>a"));
  server.set("/b", html("<title>Page B</title>b"));
  start();
  command(1, "create");
  auto a = load(1, server.base() + "/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("title"), "Page A");
  EXPECT_TRUE(a->at("error").is_null());
  EXPECT_FALSE(a->at("can_back").as_bool());
  auto b = load(1, server.base() + "/b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->at("can_back").as_bool());
  EXPECT_FALSE(b->at("can_forward").as_bool());

  command(1, "back");
  // Address, loading and flag must match in one state. A state sent midway, with the new address
  // but the load still running, does not end the wait.
  auto back = wait_state(1, [&](const boost::json::object& s) {
    return text_of(s.at("url")) == server.base() + "/a" && !s.at("loading").as_bool() && s.at("can_forward").as_bool();
  });
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->at("can_back").as_bool());
  command(1, "forward");
  ASSERT_TRUE(wait_state(1, [&](const boost::json::object& s) {
    return text_of(s.at("url")) == server.base() + "/b" && !s.at("loading").as_bool() && s.at("can_back").as_bool();
  }));

  // Nothing listens on the port of a server that is gone.
  std::string closed;
  {
    // The address is copied out while the server still lives; the closing brace then destroys it,
    // before the load is sent.
    FakeHttpServer gone;
    closed = gone.base() + "/nothing";
  }
  command(1, "load", R"("url":)" + json_string(closed));
  auto failed = wait_state(1, [](const boost::json::object& s) { return !s.at("error").is_null(); });
  ASSERT_TRUE(failed);
  EXPECT_FALSE(std::string(failed->at("error").as_string()).empty());
  // A started load clears the error.
  auto again = load(1, server.base() + "/a");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->at("error").is_null());

  // Addresses that are not plain web addresses are not loaded.
  for (const std::string url : {"file:///etc/hostname", "about:blank", "javascript:alert(1)",
                                "http://user:pw@127.0.0.1/"})
    command(1, "load", R"("url":)" + json_string(url));
  // The four commands go out without a wait between them, so the states are collected for a while
  // and checked together. Receiving no state at all also passes, since a command that loads
  // nothing need not report one.
  for (const auto& p : child().drain(1500ms))
    if (p.type == 'S') {
      EXPECT_EQ(text_of(state_of(p).at("url")), server.base() + "/a") << p.payload;
    }
}

// The tests click at fixed coordinates, so the layout is pinned: no body margin, and controls at
// absolute offsets. The link covers 200 by 60 from the corner, so 40,20 is inside it; 40,110,
// 40,170 and 40,210 fall ten pixels below the tops of the list, the text field and the password
// field.
const std::string link_page =
    "<title>links</title><body style='margin:0'>"
    "<a id=l href='/target' style='display:block;width:200px;height:60px'>link</a>"
    "<select id=s style='position:absolute;left:0;top:100px;width:150px'>"
    "<option>zero</option><option>one</option><option>two</option></select>"
    "<input id=t style='position:absolute;left:0;top:160px;width:150px' value='plain text'>"
    "<input id=p type=password style='position:absolute;left:0;top:200px;width:150px' value='secret'>";

TEST_F(BrowserWebviewTest, TheContextMenuOverALinkIsSentAndItsItemsCarryOut) {
  server.set("/links", html(link_page));
  start();
  command(1, "create");
  ASSERT_TRUE(load(1, server.base() + "/links"));
  command(1, "move", R"("x":40,"y":20)");
  command(1, "down", R"("x":40,"y":20,"button":3)");
  command(1, "up", R"("x":40,"y":20,"button":3)");
  auto menu = child().wait_for('M', 1, patience);
  ASSERT_TRUE(menu) << child().stderr_text();
  // The array is copied by value, because the parsed document is a temporary that is gone at the
  // end of this statement; a reference into it would dangle.
  const auto items = boost::json::parse(menu->payload).as_object().at("items").as_array();
  std::vector<std::string> actions;
  for (const auto& item : items) actions.emplace_back(item.as_object().at("action").as_string());
  // The whole list is compared in order, which also fixes the positions used below: entry 0 is
  // open-link and entry 4 is back.
  EXPECT_EQ(actions, (std::vector<std::string>{"open-link", "copy-link", "copy", "select-all", "back", "forward",
                                               "reload"}));
  EXPECT_EQ(items[0].as_object().at("label"), "Open link in new tab");
  EXPECT_TRUE(items[0].as_object().at("enabled").as_bool());
  EXPECT_FALSE(items[4].as_object().at("enabled").as_bool()) << "nothing to go back to";

  // A menu item is carried out by sending its action name back as a command. Both link commands
  // follow from the one menu, so the first must not make the tab forget the link. The page's
  // relative /target comes out as a full address.
  command(1, "copy-link");
  auto copied = child().wait_for('C', 1, patience);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->payload, server.base() + "/target");
  command(1, "open-link");
  auto opened = child().wait_for('N', 1, patience);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, server.base() + "/target");
}

TEST_F(BrowserWebviewTest, AnOptionMenuIsSentAndTheChosenEntryTakesEffect) {
  server.set("/links", html(link_page));
  start();
  command(1, "create");
  ASSERT_TRUE(load(1, server.base() + "/links"));
  command(1, "down", R"("x":40,"y":110,"button":1)");
  command(1, "up", R"("x":40,"y":110,"button":1)");
  auto menu = child().wait_for('M', 1, patience);
  ASSERT_TRUE(menu) << child().stderr_text();
  // The object is kept in a named variable because items refers into it.
  const auto object = boost::json::parse(menu->payload).as_object();
  const auto& items = object.at("items").as_array();
  // This stops the test on a wrong size, since the entries are indexed right after.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].as_object().at("label"), "one");
  EXPECT_EQ(items[1].as_object().at("action"), "option:1");
  EXPECT_TRUE(items[0].as_object().at("selected").as_bool());
  // The number in the action is the entry's position from zero, so option:1 picks "one" and
  // selectedIndex becomes 1.
  command(1, "option:1");
  EXPECT_EQ(eval(1, "document.getElementById('s').selectedIndex"), "1");
  // Without a menu shown, an option command does nothing.
  command(1, "option:2");
  EXPECT_EQ(eval(1, "document.getElementById('s').selectedIndex"), "1");

  // A number past the entries closes the list choosing nothing; no digit
  // at all reads as entry 0.
  struct Case {
    const char* cmd;
    const char* index;
  };
  // The order matters. The list stands at 1 when the loop begins, so option:5 shows that 1 is
  // kept, and option:x then shows a real move from 1 to 0.
  for (const Case c : {Case{"option:5", "1"}, Case{"option:x", "0"}}) {
    command(1, "down", R"("x":40,"y":110,"button":1)");
    command(1, "up", R"("x":40,"y":110,"button":1)");
    // The command must wait for the menu, because an option command without one is ignored.
    ASSERT_TRUE(child().wait_for('M', 1, patience)) << c.cmd;
    command(1, c.cmd);
    EXPECT_EQ(eval(1, "document.getElementById('s').selectedIndex"), c.index) << c.cmd;
  }
}

TEST_F(BrowserWebviewTest, CopyHandsOutTheSelectionButNeverAPassword) {
  server.set("/links", html(link_page));
  start();
  command(1, "create");
  ASSERT_TRUE(load(1, server.base() + "/links"));
  // The range 0 to 5 of "plain text" is "plain". The closing 0 gives the script a plain number as
  // its result.
  eval(1, "let t=document.getElementById('t');t.focus();t.setSelectionRange(0,5);0");
  command(1, "copy");
  auto plain = child().wait_for('C', 1, patience);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->payload, "plain");
  eval(1, "let p=document.getElementById('p');p.focus();p.select();0");
  command(1, "copy");
  auto secret = child().wait_for('C', 1, patience);
  ASSERT_TRUE(secret);
  // A refused copy is still answered, with an empty payload, so the parent is not left waiting for
  // a packet.
  EXPECT_EQ(secret->payload, "");
  command(1, "cut");
  auto cut = child().wait_for('C', 1, patience);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->payload, "");
  // Cut must leave the field as it was, too. Script results come back as JSON, hence the quotes
  // inside the expected string.
  EXPECT_EQ(eval(1, "document.getElementById('p').value"), "\"secret\"");
}

TEST_F(BrowserWebviewTest, TheInputMethodSeesFocusAndTextButNoPasswordAndComposesIntoTheField) {
  // The added script writes the composition events of the text field into one string on the body,
  // such as "compositionupdate:nih;", which the test reads back afterwards.
  const std::string page =
      link_page +
      "<script>for (const n of ['compositionstart','compositionupdate','compositionend'])"
      "document.getElementById('t').addEventListener(n,e=>document.body.dataset.log=(document.body.dataset.log||'')"
      "+n+':'+e.data+';')</script>";
  server.set("/links", html(page));
  start();
  command(1, "create");
  ASSERT_TRUE(load(1, server.base() + "/links"));

  // A click in the text field focuses it.
  command(1, "down", R"("x":40,"y":170,"button":1)");
  command(1, "up", R"("x":40,"y":170,"button":1)");
  // The wait asks for the text as well as the type, because an input-method packet may come
  // without it.
  auto text = child().wait_for(
      [](const WebviewPacket& p) { return p.type == 'I' && boost::json::parse(p.payload).as_object().contains("text"); },
      patience);
  ASSERT_TRUE(text) << child().stderr_text();
  EXPECT_EQ(boost::json::parse(text->payload).as_object().at("text"), "plain text");
  EXPECT_TRUE(boost::json::parse(text->payload).as_object().at("focused").as_bool());
  child().drain(300ms);

  command(1, "preedit", R"("text":"ni")");
  // A preedit carries the whole composition so far, not the new letter: "nih" replaces "ni".
  command(1, "preedit", R"("text":"nih")");
  command(1, "commit", R"("text":"你好")");
  command(1, "unmark");
  // The composition reaches the page on WebKit's own channel, after the
  // commands: give it a moment before reading the page.
  child().drain(1s);
  const std::string log = eval(1, "document.body.dataset.log");
  EXPECT_NE(log.find("compositionstart"), std::string::npos) << log;
  EXPECT_NE(log.find("compositionupdate:nih"), std::string::npos) << log;
  EXPECT_NE(log.find("compositionend:你好"), std::string::npos) << log;
  EXPECT_NE(eval(1, "document.getElementById('t').value").find("你好"), std::string::npos);
  // Packets about the text field may still be on their way and rightly carry text. They are
  // cleared here so that the check on the password field does not meet them.
  child().drain(300ms);

  // The password field: focus is reported, its text never.
  command(1, "down", R"("x":40,"y":210,"button":1)");
  command(1, "up", R"("x":40,"y":210,"button":1)");
  command(1, "key_down", R"("key":"a","text":"a")");
  command(1, "key_up", R"("key":"a","text":"a")");
  // Without this the check below could pass simply because the click had missed the field.
  EXPECT_EQ(eval(1, "document.activeElement.id"), "\"p\"");
  for (const auto& p : child().drain(1500ms))
    if (p.type == 'I') EXPECT_FALSE(boost::json::parse(p.payload).as_object().contains("text")) << p.payload;
}

TEST_F(BrowserWebviewTest, ANewWindowBecomesATabRequestOnlyWhenTheUserAskedForIt) {
  server.set("/new", html("<title>new</title><body style='margin:0'>"
                          "<a href='/opened' target=_blank style='display:block;width:200px;height:60px'>new</a>"));
  start();
  command(1, "create");
  ASSERT_TRUE(load(1, server.base() + "/new"));
  // A script without the user's gesture opens nothing and asks for nothing.
  eval(1, "window.open('/by-script');0");
  command(1, "move", R"("x":40,"y":20)");
  command(1, "down", R"("x":40,"y":20,"button":1)");
  command(1, "up", R"("x":40,"y":20,"button":1)");
  // The script's window.open came first, so a request made for it would arrive ahead of this one
  // and fail the address check.
  auto asked = child().wait_for('N', 1, patience);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->payload, server.base() + "/opened");
  for (const auto& p : child().drain(1s)) EXPECT_NE(p.type, 'N') << p.payload;
  for (const auto& p : child().take_passed()) EXPECT_NE(p.type, 'N') << p.payload;
  // The tab only asks the parent; neither address was fetched, as it would be if a window had
  // opened and loaded it.
  EXPECT_EQ(server.count("/opened") + server.count("/by-script"), 0u) << "no window of its own";
}

// The child processes of `parent` whose command name begins with `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const pid_t pid : test::proc_pids()) {
    const auto stat = test::proc_stat(pid);
    // A process can end between the listing and the reading of its entry, so a missing stat is
    // passed over.
    if (stat && stat->ppid == parent && stat->name.starts_with(name)) found.push_back(pid);
  }
  return found;
}

TEST_F(BrowserWebviewTest, AnEndedWebProcessShowsInTheStateUntilTheNextLoad) {
  server.set("/a", html("<title>A</title>a"));
  start();
  command(1, "create");
  ASSERT_TRUE(load(1, server.base() + "/a"));
  // Linux keeps only 15 characters of a command name, so the name is cut short here; the full one
  // would match nothing.
  const auto web = children_named(child().pid(), "WebKitWebProces");
  if (web.empty()) GTEST_SKIP() << "the web process is not a direct child here (a sandbox runs it)";
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  auto ended = wait_state(1, [](const boost::json::object& s) { return !s.at("error").is_null(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->at("error"), "The browser process stopped. Reload to try again.");
  command(1, "reload");
  // A cleared error is not enough, as it is cleared when the load starts; the finished load and
  // the title show that the page is really back.
  auto back = wait_state(1, [](const boost::json::object& s) {
    return s.at("error").is_null() && !s.at("loading").as_bool() && s.at("title") == "A";
  });
  EXPECT_TRUE(back);
}

}  // namespace
}  // namespace tessarin::test
