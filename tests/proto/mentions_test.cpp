/*
 * Tests the links by which a prompt mentions chats, files, images and attachments. For each kind,
 * find reports the mentions with their byte positions and expand replaces them with readable text,
 * leaving the rest of the prompt as it was. The first test covers the escaping and
 * percent-encoding helpers, whose rules show up again in what the finders accept. A link that
 * breaks a rule is not an error: it stays in the prompt unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/mentions/attachment_mentions.hpp"
#include "proto/mentions/chat_mentions.hpp"
#include "proto/mentions/file_mentions.hpp"
#include "proto/mentions/link_text.hpp"

namespace {

using namespace tessarin::proto;

TEST(MentionText, EscapeRelaxAndEncode) {
  EXPECT_EQ(mentions::escape_link_text("a\\b[c]d`e"), "a\\\\b\\[c\\]d\\`e");
  // Only the backslash before a backtick goes; escaped brackets and backslashes keep theirs.
  EXPECT_EQ(mentions::relax_backticks("a\\`b\\[c\\\\"), "a`b\\[c\\\\");
  EXPECT_EQ(mentions::encode_file_path("src/my file.rs"), "src/my%20file.rs");
  // A file path has its colon encoded, whereas the skill path below keeps it. The percent sign is
  // encoded as well, so that decoding gives back the same text.
  EXPECT_EQ(mentions::encode_file_path("a-b.c_d~e:f%"), "a-b.c_d~e%3Af%25");
  EXPECT_EQ(mentions::encode_file_path("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(mentions::encode_skill_path("/p/a:b c"), "/p/a:b%20c");
  // A plus sign stays a plus and is not read as a space. An incomplete or non-hex escape makes the
  // whole result nullopt.
  EXPECT_EQ(mentions::percent_decode("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(mentions::percent_decode("%"), std::nullopt);
  EXPECT_EQ(mentions::percent_decode("%4"), std::nullopt);
  EXPECT_EQ(mentions::percent_decode("%zz"), std::nullopt);
}

TEST(ChatMentions, RecognitionCases) {
  struct Case {
    std::string prompt;
    bool is_mention;
  };
  const std::string long_id(129, 'a');
  // The id may have up to 128 characters, with no dot or slash. The title must be plain text in
  // its normal spelling: emphasis, code, entities and doubled spaces are refused, while escaped
  // brackets pass. Images, links inside code spans, and targets with padding or angle brackets do
  // not count either.
  const Case cases[] = {
      {"[Notes](tessarin-chat:abc_1)", true},
      {"[](tessarin-chat:abc_1)", false},
      {"[Untitled chat](tessarin-chat:abc_1)", true},
      {"[Notes](tessarin-chat:" + long_id + ")", false},
      {"[Notes](tessarin-chat:" + std::string(128, 'a') + ")", true},
      {"[Notes](tessarin-chat:a.b)", false},
      {"[Notes](tessarin-chat:a/b)", false},
      {"[Notes](tessarin-chat:)", false},
      {"[two  words](tessarin-chat:c1)", false},
      {"[two words](tessarin-chat:c1)", true},
      {"[*em*](tessarin-chat:c1)", false},
      {"[`code`](tessarin-chat:c1)", false},
      {"[a&amp;b](tessarin-chat:c1)", false},
      {"[a\\[1\\]](tessarin-chat:c1)", true},
      {"![Notes](tessarin-chat:c1)", false},
      {"`[Notes](tessarin-chat:c1)`", false},
      {"[Notes]( tessarin-chat:c1 )", false},
      {"[Notes](<tessarin-chat:c1>)", false},
  };
  for (const auto& c : cases) {
    auto found = chat_mentions::find(c.prompt);
    EXPECT_EQ(found.size(), c.is_mention ? 1u : 0u) << c.prompt;
    if (!c.is_mention) {
      EXPECT_EQ(chat_mentions::expand(c.prompt), c.prompt);
    }
  }
}

TEST(ChatMentions, PositionsAndExpansion) {
  const std::string prompt = "See [Notes](tessarin-chat:abc_1) and\n> quoted [two words](tessarin-chat:x-2) é.";
  auto found = chat_mentions::find(prompt);
  ASSERT_EQ(found.size(), 2u);
  // "See " takes 4 bytes and the link 28, which gives 4 and 32.
  EXPECT_EQ(found[0], (chat_mentions::ChatMention{"Notes", "abc_1", 4, 32}));
  // The second link is inside a block quote on another line, yet its position still counts from
  // the start of the whole prompt.
  EXPECT_EQ(prompt.substr(found[1].start, found[1].end - found[1].start), "[two words](tessarin-chat:x-2)");
  EXPECT_EQ(found[1].title, "two words");
  EXPECT_EQ(chat_mentions::expand(prompt),
            "See the Tessarin chat \"Notes\" (chat id abc_1; read it with the Tessarin read_chat tool) and\n"
            "> quoted the Tessarin chat \"two words\" (chat id x-2; read it with the Tessarin read_chat tool) é.");
  // Escaped brackets come back bare in the title.
  auto escaped = chat_mentions::find("[a\\[1\\]](tessarin-chat:c1)");
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0].title, "a[1]");
}

TEST(ChatMentions, MentionsInsideListsAndAfterMultibyteText) {
  const std::string prompt = "- item\n  ünïcödé [A](tessarin-chat:a1)\n\n1. [B](tessarin-chat:b2)\r\n";
  auto found = chat_mentions::find(prompt);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& m : found) {
    // Positions are in bytes, so the two-byte letters before the first link would shift this
    // substring if characters were counted. Rebuilding the link from its fields works because
    // these titles need no escaping.
    EXPECT_EQ(prompt.substr(m.start, m.end - m.start), "[" + m.title + "](tessarin-chat:" + m.chat_id + ")");
  }
}

TEST(FileMentions, RecognitionCases) {
  struct Case {
    std::string prompt;
    bool is_mention;
  };
  // The link text must equal the last part of the decoded path, and a slash at the end marks a
  // folder. The path must be relative, without empty, "." or ".." parts, and encoded in the normal
  // way: "%C3%A9" passes but "%c3%a9" does not. Encoded slashes, backslashes, line breaks and
  // invalid UTF-8 are refused.
  const Case cases[] = {
      {"[main.rs](tessarin-file:src/main.rs)", true},
      {"[src](tessarin-file:src/)", true},
      {"[my file.txt](tessarin-file:docs/my%20file.txt)", true},
      {"[b](tessarin-file:a%2Fb)", false},
      {"[\xc3\xa9.txt](tessarin-file:%C3%A9.txt)", true},
      {"[\xc3\xa9.txt](tessarin-file:%c3%a9.txt)", false},
      {"[etc](tessarin-file:/etc)", false},
      {"[x](tessarin-file:a/../x)", false},
      {"[x](tessarin-file:./x)", false},
      {"[x](tessarin-file:a//x)", false},
      {"[x](tessarin-file:a%5Cx)", false},
      {"[%](tessarin-file:%)", false},
      {"[](tessarin-file:)", false},
      {"[x](tessarin-file:/)", false},
      {"[x](tessarin-file:a%0Ax)", false},
      {"[x](tessarin-file:%FF)", false},
      {"[a\\`b](tessarin-file:a%60b)", true},
      {"[a`b](tessarin-file:a%60b)", true},
      {"[other](tessarin-file:src/main.rs)", false},
  };
  for (const auto& c : cases) {
    auto found = file_mentions::find(c.prompt);
    EXPECT_EQ(found.size(), c.is_mention ? 1u : 0u) << c.prompt;
    if (!c.is_mention) {
      EXPECT_EQ(file_mentions::expand(c.prompt), c.prompt);
    }
  }
}

TEST(FileMentions, FieldsAndExpansion) {
  const std::string prompt = "Look at [main.rs](tessarin-file:src/main.rs) in [src](tessarin-file:src/).";
  auto found = file_mentions::find(prompt);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (file_mentions::FileMention{"main.rs", "src/main.rs", 8, 44, false}));
  // The path loses its final slash and the last field, true here, records that it was a folder;
  // the expansion below puts the slash back.
  EXPECT_EQ(found[1], (file_mentions::FileMention{"src", "src", 48, 73, true}));
  EXPECT_EQ(file_mentions::expand(prompt), "Look at [main.rs](src/main.rs) in [src](src/).");
  // The expanded link gets its backtick escaped again even if the prompt had it bare, and the path
  // stays encoded.
  EXPECT_EQ(file_mentions::expand("[a`b](tessarin-file:a%60b)"), "[a\\`b](a%60b)");
}

TEST(AttachmentMentions, RecognitionAndExpansion) {
  struct Case {
    std::string prompt;
    std::string expanded;
  };
  // An image counts when its text is "Image " plus the same number as the target, from 1 to
  // 4294967295, the largest 32-bit value, with no leading zero. An attachment's text is free but
  // must not be empty and must be properly escaped; the expansion removes those escapes. So
  // "re\]port" gives "re]port", while a bare bracket, a stray backslash or unescaped backticks
  // leave the link as it was.
  const Case cases[] = {
      {"[Image 2](tessarin-image:2)", "Image 2"},
      {"[Image 2](tessarin-image:02)", "[Image 2](tessarin-image:02)"},
      {"[Picture](tessarin-image:2)", "[Picture](tessarin-image:2)"},
      {"[Image 0](tessarin-image:0)", "[Image 0](tessarin-image:0)"},
      {"![Image 1](tessarin-image:1)", "![Image 1](tessarin-image:1)"},
      {"[Image 4294967295](tessarin-image:4294967295)", "Image 4294967295"},
      {"[Image 4294967296](tessarin-image:4294967296)", "[Image 4294967296](tessarin-image:4294967296)"},
      {"[report\\[1\\].pdf](tessarin-attachment:3)", "report[1].pdf"},
      {"[a\\\\b \\`c\\`](tessarin-attachment:1)", "a\\b `c`"},
      {"[re\\]port](tessarin-attachment:3)", "re]port"},
      {"[re]port](tessarin-attachment:3)", "[re]port](tessarin-attachment:3)"},
      {"[re\\port](tessarin-attachment:3)", "[re\\port](tessarin-attachment:3)"},
      {"[](tessarin-attachment:3)", "[](tessarin-attachment:3)"},
      {"[doc](tessarin-attachment:03)", "[doc](tessarin-attachment:03)"},
      {"[doc](tessarin-attachment:+3)", "[doc](tessarin-attachment:+3)"},
      {"[a `b`](tessarin-attachment:3)", "[a `b`](tessarin-attachment:3)"},
      {"no links here", "no links here"},
      {"[x](https://example.com) tessarin-image:1", "[x](https://example.com) tessarin-image:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_mentions::expand(c.prompt), c.expanded) << c.prompt;

  const std::string prompt = "A [Image 2](tessarin-image:2), B [r.pdf](tessarin-attachment:7)";
  auto found = attachment_mentions::find(prompt);
  ASSERT_EQ(found.size(), 2u);
  // The last two fields are the number from the target and whether it is an image. The first link
  // starts after "A " and is 27 bytes long, so it ends at 29.
  EXPECT_EQ(found[0], (attachment_mentions::AttachmentMention{"Image 2", 2, 29, 2, true}));
  EXPECT_EQ(found[1], (attachment_mentions::AttachmentMention{"r.pdf", 33, 63, 7, false}));
}

TEST(Mentions, PromptWithoutSchemeComesBackUnchanged) {
  // The two bytes at the end are not valid UTF-8 and must come through untouched.
  const std::string prompt = "plain [link](https://x.test) *and* text\n\n```\ncode\n```\n\xff\xfe";
  EXPECT_EQ(chat_mentions::expand(prompt), prompt);
  EXPECT_EQ(file_mentions::expand(prompt), prompt);
  EXPECT_EQ(attachment_mentions::expand(prompt), prompt);
}

TEST(Mentions, NulBytesAndByteOrderMarkDoNotShiftPositions) {
  const std::string sentence = "the Tessarin chat \"Notes\" (chat id c1; read it with the Tessarin read_chat tool)";
  struct Case {
    std::string before;
  };
  // Lengths are passed where the text holds NUL bytes, since the string would otherwise stop at
  // the first one. The expected starts are 6, 3, 6 and 1: the byte order mark counts as three
  // bytes, and an invalid byte as one.
  const Case cases[] = {{std::string("a\0\0 b ", 6)}, {"\xEF\xBB\xBF"}, {"\xEF\xBB\xBFx\xff "}, {std::string("\0", 1)}};
  for (const auto& c : cases) {
    const std::string prompt = c.before + "[Notes](tessarin-chat:c1) tail";
    auto found = chat_mentions::find(prompt);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].start, c.before.size());
    EXPECT_EQ(chat_mentions::expand(prompt), c.before + sentence + " tail");
  }
}

}  // namespace
