/*
 * Checks that web_state_teardown closes and empties the tap queue and clears the ready and
 * config-changed flags, so that a second web_state_init starts with nothing left over from the
 * first.
 */
#include <gtest/gtest.h>

#include "host/clock.h"
#include "support/temp_env.h"
#include "taps/tap_queue.h"
#include "web/web_state.h"

namespace {

TEST(WebState, TeardownEmptiesQueueAndClearsFlags) {
  testenv::data_folder data;
  // Called before this test has run any init.
  web_state_teardown();
  ASSERT_TRUE(web_state_init());
  EXPECT_TRUE(tap_queue_is_open());
  tap_queue_push(tap_entry_build("A", "", "", std::string("1"), "T", nullptr));
  web_set_config_changed();
  web_state_teardown();
  EXPECT_FALSE(web_ready());
  EXPECT_FALSE(tap_queue_is_open());
  EXPECT_EQ(tap_queue_size(), 0u);
  ASSERT_TRUE(web_state_init());
  EXPECT_FALSE(web_config_changed());
  EXPECT_EQ(tap_queue_size(), 0u);
  EXPECT_NEAR(double(web_start_time()), double(calendar_seconds()), 2.0);
  web_state_teardown();
}

}  // namespace
