// The Hjson forms Antigravity's settings file takes, each read to the JSON
// it stands for, and malformed text refused with where reading stopped.
#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "harness/acp/hjson.hpp"

namespace tessarin::harness::acp {
namespace {

TEST(Hjson, EachFormReadsAsTheJsonItStandsFor) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain JSON", R"({"auth":{"type":"oauth-personal"},"n":[1,-2,3.5,true,false,null]})",
       R"({"auth":{"type":"oauth-personal"},"n":[1,-2,3.5,true,false,null]})"},
      {"unquoted keys, quoteless strings, no commas", "{\n  auth: {\n    type: vertex-ai\n  }\n  theme: dark\n}\n",
       R"({"auth":{"type":"vertex-ai"},"theme":"dark"})"},
      {"no braces around the top level", "auth: {\n  type: oauth-personal\n}\n",
       R"({"auth":{"type":"oauth-personal"}})"},
      {"every comment form", "# set by the server\n{\n  // the sign-in\n  auth: { /* chosen */ type: \"a\" } # why\n}\n",
       R"({"auth":{"type":"a"}})"},
      {"a comment after a quoteless string is part of it",
       "{\n  note: see # here\n  path: /tmp/x // y\n}", R"({"note":"see # here","path":"/tmp/x // y"})"},
      {"commas optional, trailing commas allowed", "{\n  a: 1,\n  b: 2\n  c: [1, 2, 3,],\n}",
       R"({"a":1,"b":2,"c":[1,2,3]})"},
      {"a quoteless string keeps its commas and inner quotes", "{\n  t: it's a, b\n}", R"({"t":"it's a, b"})"},
      {"a literal or number before a comma, bracket or comment",
       "{\n  a: true, b: 12 # twelve\n  c: [null, -0.5e3]\n  d: 1 2\n  e: 007\n}",
       R"({"a":true,"b":12,"c":[null,-500.0],"d":"1 2","e":"007"})"},
      {"trailing spaces are not part of a quoteless string", "{\n  a: spaced   \n}", R"({"a":"spaced"})"},
      {"single-quoted strings and keys", "{\n  'a key': 'say \"hi\"'\n  \"b\": \"it\\'s\"\n}",
       R"({"a key":"say \"hi\"","b":"it's"})"},
      {"escapes", R"({"s": "tab\there\n\u00e9\ud83d\ude00\/"})", "{\"s\":\"tab\\there\\n\xc3\xa9\xf0\x9f\x98\x80/\"}"},
      {"a multi-line string loses the opening column's indent",
       "{\n  text:\n    '''\n    first\n      second\n    '''\n}", R"({"text":"first\n  second"})"},
      {"a multi-line string on the key's line", "{\n  text: '''one\n        two'''\n}", R"({"text":"one\ntwo"})"},
      {"quotes inside a multi-line string", "{\n  q: '''it's ''quoted'' '''\n}", R"({"q":"it's ''quoted'' "})"},
      {"an empty single-quoted string is no multi-line one", "{\n  a: ''\n  b: x\n}", R"({"a":"","b":"x"})"},
      {"a key given twice keeps its last value", "{\n  type: a\n  type: b\n}", R"({"type":"b"})"},
      {"a lone value at the top level", "  42 # the answer\n", "42"},
      {"nothing at all is an empty object", "# only a comment\n", "{}"},
      {"CRLF line ends", "{\r\n  a: b\r\n  c: 1\r\n}\r\n", R"({"a":"b","c":1})"},
  };
  for (const auto& c : cases) {
    auto read = parse_hjson(c.text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    EXPECT_EQ(json::write(*read), c.json) << c.name;
  }
}

TEST(Hjson, MalformedTextSaysWhereReadingStopped) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"an unclosed object", "{auth: oauth", "the text ends inside an object (a '}' is missing) at line 1 column 13"},
      {"a quoteless string runs to the end of its line", "{auth: {type: a}}",
       "the text ends inside an object (a '}' is missing) at line 1 column 18"},
      {"an unclosed array", "{a: [1,\n2", "the text ends inside an array (a ']' is missing) at line 2 column 2"},
      {"whitespace inside a key", "{\n  my key: 1\n}", "whitespace inside a key (quote the key to keep it) at line 2 column 5"},
      {"a key with no colon", "{\n  a 1\n}", "'}' where a key was expected at line 3 column 1"},
      {"a punctuator for a value", "{a: ,}", "',' where a value was expected at line 1 column 5"},
      {"a line break in a quoted string", "{a: \"one\ntwo\"}",
       "a line break inside a quoted string (three single quotes open a string of several lines) at line 1 column 9"},
      {"an unclosed multi-line string", "{a: '''never", "the text ends inside a multi-line string at line 1 column 13"},
      {"an unknown escape", R"({a: "\q"})", "an unknown escape '\\q' at line 1 column 7"},
      {"a lone surrogate", R"({a: "\ud83d"})", "a lone surrogate in a \\u escape at line 1 column 12"},
      {"an unending block comment", "{a: 1 /* open", "a /* comment that never ends at line 1 column 7"},
      {"text after the value", "{a: 1}\n}", "more text after the value at line 2 column 1"},
      {"a colon with no key", "{: 1}", "a ':' with no key before it at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto read = parse_hjson(c.text);
    ASSERT_FALSE(read) << c.name << ": " << json::write(*read);
    EXPECT_EQ(read.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::harness::acp
