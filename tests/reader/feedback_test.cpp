// Feedback texts as the cloud and the tap settings give them: the buzzer pattern parser, and the
// feedback requests queued for the reader task.
#include <variant>

#include <gtest/gtest.h>

#include "reader/reader.h"
#include "reader/reader_internal.h"
#include "support/log_capture.h"

namespace {

TEST(BeepPattern, FieldsDefaultsAndSeparators) {
  struct {
    const char* text;
    uint32_t on, off, count, extra;
  } const rows[] = {
      {"?beep 100,200,3,1", 100, 200, 3, 1},
      {"?beep 50", 50, 50, 1, 0},             // off follows on, one beep
      {"?BEEP 80 120", 80, 120, 1, 0},        // a blank ends the first value too
      {"?beep 10,,5", 10, 10, 5, 0},          // an empty field keeps its default
      {"?beep 10, 20 , 3 ,2", 10, 20, 3, 2},  // blanks around values
      {"?beep 1,2,3,4,5", 1, 2, 3, 4},        // fields past the fourth are ignored
      {"beep 7", 7, 7, 1, 0},                 // the "?" is optional
      {"?beep", 0, 0, 1, 0},                  // nothing given
      {"?beep x,2", 0, 2, 1, 0},              // not a number: 0
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    beep_pattern b = beep_pattern_parse(r.text);
    EXPECT_EQ(b.on, r.on);
    EXPECT_EQ(b.off, r.off);
    EXPECT_EQ(b.count, r.count);
    EXPECT_EQ(b.extra, r.extra);
  }
}

TEST(FeedbackQueue, OneRequestInOrderWithoutUnplayableCommands) {
  reader_instance inst;
  inst.name = "ZELK";
  using enum feedback_kind;
  ASSERT_TRUE(reader_queue_feedback(
      inst, {{led, "?led FF0000"}, {beep, ""}, {output, ">1\r\n?x"}, {beep, "?beep 5"}, {output, ">2"}}));
  reader_request r;
  ASSERT_TRUE(reader_request_pop(inst, r));
  auto* feedback = std::get_if<reader_feedback_request>(&r);
  ASSERT_TRUE(feedback);
  ASSERT_EQ(feedback->actions.size(), 3u);
  EXPECT_EQ(feedback->actions[0].kind, led);
  EXPECT_EQ(feedback->actions[0].command, "?led FF0000");
  EXPECT_EQ(feedback->actions[1].kind, beep);
  EXPECT_EQ(feedback->actions[1].command, "?beep 5");
  EXPECT_EQ(feedback->actions[2].kind, output);
  EXPECT_EQ(feedback->actions[2].command, ">2");
  EXPECT_FALSE(reader_request_pop(inst, r));

  // Nothing playable takes no place; a full queue loses the feedback with a log line.
  EXPECT_TRUE(reader_queue_feedback(inst, {{led, ""}}));
  EXPECT_EQ(inst.requests.size(), 0u);
  while (inst.requests.size() < reader_request_queue::slot_count)
    ASSERT_TRUE(reader_request_push(inst, reader_reboot_request{}));
  testenv::log_capture log;
  EXPECT_FALSE(reader_queue_feedback(inst, {{beep, "?beep 5"}}));
  EXPECT_TRUE(log.has_line("Request queue of \"ZELK\" full: feedback not given"));
}

}  // namespace
