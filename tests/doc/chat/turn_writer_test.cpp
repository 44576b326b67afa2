// Writing a TurnMessage: the shortcut it takes after a write of its own parts
// must leave the document as a plain write of the same parts does.
#include <gtest/gtest.h>

#include <functional>

#include "chat_test_util.hpp"
#include "doc/records/turn_message.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

// One change to a turn between two writes; the name labels a failure with the step that caused it.
struct Step {
  std::string name;
  std::function<void(TurnMessage&)> change;
};

Step delta(std::string text) {
  // The text is captured by value because the returned step outlives this call.
  return {"text " + text, [text](TurnMessage& t) { t.apply_event(event::TextDelta{text}); }};
}
Step reasoning(std::string text) {
  return {"reasoning " + text, [text](TurnMessage& t) { t.apply_event(event::ReasoningDelta{text}); }};
}

TEST(TurnWriter, WritesWhatAPlainWriteOfThePartsWrites) {
  auto steered = Step{"steered", [](TurnMessage& t) { t.apply_event(event::Steered{}); }};
  auto tool = Step{"tool call", [](TurnMessage& t) { t.apply_event(event::ToolCall{"T", ToolCall(tool::Exec{"ls"})}); }};
  // Edits the owner makes itself, clearing the mark as it must.
  auto rewrite_first = Step{"first part rewritten", [](TurnMessage& t) {
                              std::get<part::Text>(t.parts.front()).text = "Bye";
                              // Zero means that nothing is known to be written. The first part
                              // changed in place, from "Hello" to "Bye", which the shortcut cannot
                              // notice by itself, so the mark is cleared to force a full
                              // comparison.
                              t.written_serial = 0;
                            }};
  // Unlike the rewrite above, this and the next step leave the mark set, so the writer has to cope
  // with a changed number of parts on its own.
  auto append_error = Step{"error appended", [](TurnMessage& t) { t.parts.push_back(part::Error{"e-end", "x"}); }};
  auto drop_last = Step{"last part dropped", [](TurnMessage& t) { t.parts.pop_back(); }};
  // The cases mix growing text, switches between text and reasoning, parts added or dropped, and
  // empty deltas. The last one uses characters of several bytes: "é" is one character but two
  // bytes in UTF-8, so mixing up the two units would misplace the next append.
  const std::vector<std::vector<Step>> cases = {
      {delta("Hel"), delta("lo"), delta(" world")},
      {reasoning("think"), reasoning("ing"), delta("Hi"), delta("!"), reasoning("more"), delta("x")},
      {delta("Hel"), steered, delta("Other"), delta(" reply")},
      {delta("a"), tool, delta("b"), delta("c")},
      {delta("Hello"), rewrite_first, delta(" again")},
      {delta("a"), append_error, delta("b"), delta("c")},
      {delta("a"), reasoning("r"), drop_last, delta("b"), delta("c")},
      {delta(""), delta("é"), delta("ü✓"), reasoning(""), delta("z")},
  };
  for (const auto& steps : cases) {
    auto turn_doc = new_chat();
    // The same message id, device and start time go into both documents, so their JSON can be
    // compared directly.
    auto plain_doc = new_chat();
    auto turn_handle = turn_doc->begin_message("m1", "d1", 1000);
    auto plain_handle = plain_doc->begin_message("m1", "d1", 1000);
    ASSERT_TRUE(turn_handle && plain_handle);
    TurnMessage turn;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.change(turn);
      // Passing the turn allows the shortcut; passing its parts on the next line takes the plain
      // comparison and serves as the reference.
      ASSERT_TRUE(write_message_parts(*turn_handle, turn));
      ASSERT_TRUE(write_message_parts(*plain_handle, turn.parts));
      // Compared after every step, since a later write could cover up a wrong one in between.
      EXPECT_EQ(messages_json(*turn_doc), messages_json(*plain_doc));
      EXPECT_EQ(turn_handle->written_parts, plain_handle->written_parts);
    }
  }
}

TEST(TurnWriter, ATurnWrittenThroughAnotherHandleIsComparedInFull) {
  auto doc = new_chat();
  auto first = doc->begin_message("m1", "d1", 1000);
  ASSERT_TRUE(first);
  TurnMessage turn;
  turn.apply_event(event::TextDelta{"Hello"});
  ASSERT_TRUE(write_message_parts(*first, turn));
  auto second = doc->begin_message("m2", "d1", 1000);
  ASSERT_TRUE(second);
  // Another turn's parts go through the first handle meanwhile.
  TurnMessage other;
  other.apply_event(event::TextDelta{"Goodbye"});
  // The message now holds "Goodbye" while the first turn still carries the mark of its earlier
  // write through this handle.
  ASSERT_TRUE(write_message_parts(*first, other));
  turn.apply_event(event::TextDelta{"!"});
  // Trusting that old mark would append "!" to "Goodbye". The marks no longer agree, so the parts
  // are compared in full and the text becomes "Hello!".
  ASSERT_TRUE(write_message_parts(*first, turn));
  // The turn was just written, but through the other handle. This one has written nothing yet, so
  // it needs the whole text and not the last delta.
  ASSERT_TRUE(write_message_parts(*second, turn));
  auto messages = doc->read_messages();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].parts, (std::vector<MessagePart>{part::Text{"t0", "Hello!"}}));
  EXPECT_EQ((*messages)[1].parts, (std::vector<MessagePart>{part::Text{"t0", "Hello!"}}));
}

TEST(TurnWriter, AFailedWriteIsNotTakenAsWritten) {
  auto doc = new_chat();
  auto handle = doc->begin_message("m1", "d1", 1000);
  ASSERT_TRUE(handle);
  TurnMessage turn;
  turn.apply_event(event::TextDelta{"a"});
  ASSERT_TRUE(write_message_parts(*handle, turn));
  EXPECT_NE(turn.written_serial, 0u);
  {
    // The part's text turns into a plain value behind the writer's back.
    auto guard = doc->lock();
    auto messages = crdt::Document::root("messages", crdt::ContainerType::list);
    auto message = doc->document().get_at(messages, 0);
    auto parts = doc->document().get(*message->get_if<crdt::ContainerId>(), "parts");
    auto part = doc->document().get_at(*parts->get_if<crdt::ContainerId>(), 0);
    ASSERT_TRUE(doc->document().map_set(*part->get_if<crdt::ContainerId>(), "text", crdt::Value("a")));
    doc->document().commit();
  }
  turn.apply_event(event::TextDelta{"b"});
  auto r = write_message_parts(*handle, turn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "schema: text: the part's text container is missing");
  // Both marks are cleared on failure, so the next write of this turn cannot take the shortcut on
  // the strength of the earlier success. The handle's copy stays at "a", the last text that was
  // written.
  EXPECT_EQ(turn.written_serial, 0u);
  EXPECT_EQ(handle->write_serial, 0u);
  EXPECT_EQ(std::get<part::Text>(handle->written_parts[0]).text, "a");
}

// Gives part 0 of message 0 a fresh "text" container holding `text`, in
// `doc` and committed there.
void replace_text(ChatDoc& doc, std::string_view text) {
  auto guard = doc.lock();
  auto messages = crdt::Document::root("messages", crdt::ContainerType::list);
  // Leads to the first message, its list of parts and the first part in it.
  const crdt::PathStep steps[] = {std::size_t{0}, std::string_view("parts"), std::size_t{0}};
  auto part = doc.document().resolve(messages, steps);
  ASSERT_TRUE(part);
  // The key gets a new container with an identity of its own, so a writer that remembered the
  // previous one would be holding a container the part no longer uses.
  auto fresh = doc.document().map_set_container(*part, "text", crdt::ContainerType::text);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(doc.document().text_insert(*fresh, 0, text));
  doc.document().commit();
}

TEST(TurnWriter, ATextReplacedBetweenTicksIsFoundAgain) {
  struct Case {
    std::string name;
    std::function<void(ChatDoc&)> replace;
  };
  const std::vector<Case> cases = {
      {"replaced here", [](ChatDoc& doc) { replace_text(doc, "Hello"); }},
      {"replaced by a peer",
       [](ChatDoc& doc) {
         // The peer starts from a copy of the chat and replaces the text there, so the new
         // container reaches the chat through a merge and not through a local edit. Its id differs
         // from that of the chat's own document.
         auto peer = std::make_shared<ChatDoc>(std::make_unique<crdt::Document>(999));
         ASSERT_TRUE(peer->document().import(doc.document().export_snapshot()));
         replace_text(*peer, "Hello");
         auto guard = doc.lock();
         ASSERT_TRUE(doc.document().import(peer->document().export_snapshot()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = new_chat();
    auto handle = doc->begin_message("m1", "d1", 1000);
    ASSERT_TRUE(handle);
    TurnMessage turn;
    // Two writes come before the replacement, so the second can already rely on what the first one
    // left behind.
    for (std::string_view d : {"Hel", "lo"}) {
      turn.apply_event(event::TextDelta{std::string(d)});
      ASSERT_TRUE(write_message_parts(*handle, turn));
    }
    // The new container holds the same "Hello" that the handle remembers, so comparing texts shows
    // no difference; the container has to be looked up again.
    c.replace(*doc);
    turn.apply_event(event::TextDelta{"!"});
    ASSERT_TRUE(write_message_parts(*handle, turn));
    auto messages = doc->read_messages();
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 1u);
    // An append to the replaced container would leave "Hello" here, and writing the whole text
    // again on top of it would double it.
    EXPECT_EQ((*messages)[0].parts, (std::vector<MessagePart>{part::Text{"t0", "Hello!"}}));
  }
}

}  // namespace
}  // namespace tessarin::doc
