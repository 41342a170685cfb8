// Running reader instances: registry operations, suspension that survives restarts, the reader task
// with its threads, and the faults a real reader line shows (silence, garbage, unplug and replug).
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/agent.h"
#include "host/clock.h"
#include "host/settings.h"
#include "reader/reader.h"
#include "reader/reader_test_env.h"
#include "reader_sim_client.h"
#include "support/temp_env.h"
#include "support/child_process.h"
#include "support/ends_within.h"

namespace {

// Each test runs real reader instances whose taps arrive on other threads, so the handler stores
// them in a shared list as "name:payload" and the test thread polls that list. Every access to the
// list from either side takes taps_mutex.
class ReaderRegistry : public ::testing::Test {
protected:
  void SetUp() override {
    // The handler captures this fixture, so it must be removed before the fixture is destroyed;
    // TearDown does that. The last two arguments are dropped, so a tap of card-1 on Front is
    // compared as "Front:card-1" whatever its type.
    reader_set_tap_destinations([this](reader_instance& inst, const std::string& payload, const char*, const char*) {
      std::lock_guard<std::mutex> guard(taps_mutex);
      taps.push_back(inst.name + ":" + payload);
    });
  }
  void TearDown() override {
    // Readers stop first, while the handler and the list still exist; only then are the
    // destinations cleared. This also runs after a failed ASSERT, so a test may return early with
    // readers running.
    reader_stop_all(false);
    reader_set_tap_destinations({});
  }
  // Both names are listed in every test that uses this. The caller adds the [Front] and [Back]
  // sections, and a section left empty gives that reader no Port.
  void configure(const std::string& extra) {
    env.write_settings("[ZELKs]\nR1=Front\nR2=Back\n" + extra);
  }
  size_t tap_count() {
    std::lock_guard<std::mutex> guard(taps_mutex);
    return taps.size();
  }
  // Scans every tap since the test began, so one that arrived before the call also counts.
  // Payloads must therefore be unique within a test, or an old tap would satisfy a later wait.
  bool wait_tap(const std::string& expected, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock covers only the scan and is released before the sleep; otherwise the handler
        // would be held up for each 20 ms pause.
        std::lock_guard<std::mutex> guard(taps_mutex);
        for (const auto& t : taps)
          if (t == expected) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  reader_test_env env;
  std::mutex taps_mutex;
  std::vector<std::string> taps;
};

// One request stops everything of an instance: what holds its token sees it, and a thread sleeping on the
// stop event wakes at once (the wait below would otherwise run its minute).
TEST(ReaderStop, OneRequestReachesTokensAndWakesSleepers) {
  reader_instance inst;
  std::stop_token exchange = inst.stop.get_token();
  EXPECT_FALSE(inst.stop_event.is_set());
  std::atomic<bool> woke{false};
  // The stop request may come before this thread reaches its wait. The test passes either way only
  // if the event stays set once requested.
  std::thread sleeper([&] { woke = inst.stop_event.wait_ms(60000); });
  inst.stop.request_stop();
  // Joining first makes sure the result of the wait has been stored before it is checked.
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(exchange.stop_requested());
}

TEST_F(ReaderRegistry, StartLookupsSnapshotsAndTaps) {
  reader_sim front({"--label", "FRONT-1"});
  ASSERT_TRUE(front.started());
  // Front gives no BaudRate and must be opened at the default 115200, while Back sets 9600. Back's
  // port cannot be opened, which gives one connected and one unconnected reader.
  configure("[Front]\nPort=" + front.port() + "\n[Back]\nPort=/tmp/zelk-absent-port\nBaudRate=9600\n");

  reader_start_all(false);
  // These strings mirror the agent's log text, odd spellings included, so a wording change there
  // needs the same change here.
  EXPECT_TRUE(env.has("Start ZELK instance \"Front\""));
  EXPECT_TRUE(env.has("Opening port \"" + front.port() + "\" at baud 115200l"));
  EXPECT_TRUE(env.has("Opening port \"/tmp/zelk-absent-port\" at baud 9600l"));
  EXPECT_TRUE(env.has("Unable to open port at start"));
  // A port that fails to open does not end its instance: Back still counts as running.
  EXPECT_EQ(reader_running().size(), 2u);
  // Starting a running reader again (any case) gives no second instance.
  EXPECT_TRUE(reader_start("front", false));
  EXPECT_EQ(reader_running().size(), 2u);

  // Running but not connected: name, port, connected 0, all else zero.
  reader_snapshot snap;
  ASSERT_TRUE(reader_snapshot_get("Back", false, snap));
  EXPECT_EQ(snap.name, "Back");
  EXPECT_EQ(snap.port_name, "/tmp/zelk-absent-port");
  EXPECT_FALSE(snap.connected);
  EXPECT_EQ(snap.serial_number, "");
  EXPECT_EQ(snap.info.ident, "");
  EXPECT_EQ(snap.last_tap_time, 0);

  ASSERT_TRUE(env.wait_for("Init ZELK OK", 5000));
  ASSERT_TRUE(front.tap("card-1", "MIFARE", "04AA"));
  ASSERT_TRUE(wait_tap("Front:card-1", 3000));
  // With true the key is a port instead of a name. The snapshot still holds Back's values from
  // above, so the call must overwrite them.
  ASSERT_TRUE(reader_snapshot_get(front.port(), true, snap));
  EXPECT_EQ(snap.name, "Front");
  EXPECT_TRUE(snap.connected);
  EXPECT_EQ(snap.info.label, "FRONT-1");
  EXPECT_EQ(snap.info.ident, "ZELK-SI");
  EXPECT_EQ(snap.last_tap_payload, "card-1");
  EXPECT_EQ(snap.last_tap_type, "MIFARE");
  EXPECT_EQ(snap.last_tap_uid, "04AA");
  EXPECT_GT(snap.last_tap_time, 0);
  EXPECT_EQ(reader_snapshot_list().size(), 2u);
  EXPECT_FALSE(reader_snapshot_get("Nobody", false, snap));

  std::string name;
  // The upper-case path must match the lower-case one in the settings: port lookup ignores case,
  // as name lookup does.
  EXPECT_TRUE(reader_name_for_port("/TMP/ZELK-ABSENT-PORT", name));
  EXPECT_EQ(name, "Back");
  EXPECT_FALSE(reader_name_for_port("/tmp/other", name));
  ASSERT_NE(reader_find("FRONT"), nullptr);
  EXPECT_EQ(reader_find_by_port(front.port())->name, "Front");

  reader_stop_all(false);
  EXPECT_TRUE(env.has("All instancess stopped"));
  EXPECT_TRUE(reader_running().empty());
  // Stopping with false leaves no suspension mark, so a later start would bring Front up again.
  EXPECT_FALSE(reader_is_suspended("Front"));
}

TEST_F(ReaderRegistry, SuspensionPersistsUntilResumed) {
  reader_sim sim;
  // The suffix gives Back a path of its own, so resuming by the simulator's port can match Front
  // only.
  configure("[Front]\nPort=" + sim.port() + "\n[Back]\nPort=" + sim.port() + "-unused\n");

  // Suspending a configured reader that does not run still records it.
  EXPECT_FALSE(reader_suspend("Back"));
  EXPECT_TRUE(env.has("Suspending \"Back\""));
  EXPECT_TRUE(reader_is_suspended("Back"));
  reader_start_all(false);
  EXPECT_TRUE(env.has("Not starting suspnded ZELK instance \"Back\""));
  ASSERT_EQ(reader_running().size(), 1u);

  EXPECT_TRUE(reader_suspend("Front"));
  EXPECT_TRUE(env.has("Stop instance \"Front\""));
  EXPECT_TRUE(env.has("Instance stopped"));
  EXPECT_TRUE(reader_running().empty());
  // The default passed is 0, so a 1 can come only from the stored mark.
  EXPECT_EQ(state_read_uint("agent-state", "Suspend", "Front", 0), 1u);

  // An agent restart starts nothing; resuming one by port clears its mark and starts it.
  reader_start_all(false);
  EXPECT_TRUE(reader_running().empty());
  EXPECT_TRUE(reader_resume_port(sim.port()));
  EXPECT_TRUE(env.has("Resuming \"Front\""));
  EXPECT_FALSE(reader_is_suspended("Front"));
  // Only Front runs, because Back keeps the mark it got at the top of the test.
  EXPECT_EQ(reader_running().size(), 1u);

  // Stop all with marking, then a restart starts nothing until a resume of all.
  reader_stop_all(true);
  // Front's mark was cleared by the resume, so this one comes from the stop. Back was still marked
  // from before.
  EXPECT_TRUE(reader_is_suspended("Front"));
  EXPECT_TRUE(reader_is_suspended("Back"));
  reader_start_all(false);
  EXPECT_TRUE(reader_running().empty());
  reader_start_all(true);
  EXPECT_FALSE(reader_is_suspended("Front"));
  EXPECT_FALSE(reader_is_suspended("Back"));
  EXPECT_EQ(reader_running().size(), 2u);
  EXPECT_FALSE(reader_suspend_port("/tmp/no-reader-here"));
}

TEST_F(ReaderRegistry, StartRefusals) {
  // Written directly because configure() always adds the [ZELKs] list, and this test needs it
  // absent.
  env.write_settings("[ZELK]\nBaudRate=115200\n[" + std::string(70, 'N') + "]\nPort=/tmp/x\n");
  // No [ZELKs]: the single reader [ZELK], which has no Port.
  reader_start_all(false);
  EXPECT_TRUE(env.has("Start ZELK instance \"ZELK\""));
  EXPECT_TRUE(env.has("Failed to start instance"));
  EXPECT_TRUE(reader_running().empty());
  // This section does have a Port, so the refusal comes from the 70-character name and not from a
  // missing setting.
  EXPECT_FALSE(reader_start(std::string(70, 'N'), false));
  EXPECT_TRUE(reader_running().empty());
}

TEST_F(ReaderRegistry, QueuedRequestsRunOnTheReaderTaskInOrder) {
  reader_sim sim;
  configure("[Front]\nPort=" + sim.port() + "\n[Back]\n");
  ASSERT_TRUE(reader_start("Front", false));
  auto inst = reader_find("Front");
  ASSERT_NE(inst, nullptr);
  ASSERT_TRUE(inst->task_started.wait_ms(5000));
  for (int i = 0; i < 3; ++i) {
    std::string p = "queued-" + std::to_string(i);
    // The final 9 is the length of "NTAG,0102".
    ASSERT_TRUE(reader_queue_tap(*inst, p.data(), p.size(), "NTAG,0102", 9));
  }
  ASSERT_TRUE(wait_tap("Front:queued-2", 3000));
  // The readers are still running here, so the list is compared under the lock. The exact
  // comparison catches a wrong order as well as a lost or doubled tap.
  std::lock_guard<std::mutex> guard(taps_mutex);
  EXPECT_EQ(taps, (std::vector<std::string>{"Front:queued-0", "Front:queued-1", "Front:queued-2"}));
}

TEST_F(ReaderRegistry, RunLoopBringsUpConfiguredReaders) {
  reader_sim sim;
  configure("[Front]\nPort=" + sim.port() + "\n[Back]\n");
  agent_hooks hooks;
  hooks.start_readers = [] { reader_start_all(false); };
  hooks.stop_readers = [] { reader_stop_all(false); };
  agent_set_hooks(hooks);
  std::string arg0 = "zelk_agent", arg1 = "appmode";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  std::thread loop([&] { agent_main(2, argv); });
  // A failed ASSERT returns from the test, and destroying a joinable std::thread ends the process.
  // This guard is declared after argv and the hooks, so it joins the loop while they still exist;
  // after the normal join it does nothing.
  testenv::scope_exit end_loop([&] {
    if (!loop.joinable()) return;
    agent_request_stop();
    loop.join();
  });
  bool up = env.wait_for("Init ZELK OK", 10000);
  ASSERT_TRUE(sim.tap("run-loop-tap"));
  bool tapped = wait_tap("Front:run-loop-tap", 5000);
  // The loop is stopped and joined before the checks, because the last two look at what the
  // shutdown leaves behind.
  agent_request_stop();
  loop.join();
  agent_set_hooks(agent_hooks{});
  EXPECT_TRUE(up);
  EXPECT_TRUE(tapped);
  EXPECT_TRUE(env.has("All instancess stopped"));
  EXPECT_TRUE(reader_running().empty());
}

// ---- robustness ----

TEST_F(ReaderRegistry, LineFaultsNeverStopTheReader) {
  reader_sim sim;
  configure("[Front]\nPort=" + sim.port() + "\n[Back]\n");
  ASSERT_TRUE(reader_start("Front", false));
  ASSERT_TRUE(env.wait_for("Init ZELK OK", 5000));

  // One line fault: simulator commands that begin it, commands that end it, and how long it is
  // held. An empty off list means there is nothing to switch back.
  struct fault {
    const char* name;
    std::vector<std::string> on, off;
    int hold_ms;
  } faults[] = {
      {"garbage bytes", {"garbage 3000"}, {}, 200},
      {"garbage answers", {"garbagereply on"}, {"garbagereply off"}, 1200},
      // Held past a poll, so the odd answer is spent on a poll before the next tap is offered.
      {"line without end", {"partial NOEND"}, {}, 2500},
      {"very long line", {"long 20000"}, {}, 2500},
      {"silence", {"silence on"}, {"silence off"}, 2000},
      {"slow answers", {"delay 1700"}, {"delay 0"}, 2500},
      {"flood after b", {"events 4", "flood on"}, {"flood off"}, 2500},
  };
  int n = 0;
  // All faults hit the same running instance, so each starts from whatever state the one before
  // left.
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    for (const auto& q : f.on) ASSERT_TRUE(sim.ok(q));
    std::this_thread::sleep_for(std::chrono::milliseconds(f.hold_ms));
    for (const auto& q : f.off) ASSERT_TRUE(sim.ok(q));
    // The number keeps payloads apart, from after-fault-0 to after-fault-6, so each wait can be
    // met only by its own tap.
    std::string payload = "after-fault-" + std::to_string(n++);
    ASSERT_TRUE(sim.tap(payload));
    EXPECT_TRUE(wait_tap("Front:" + payload, 12000));
  }
  testenv::ends_within(30000, "the stop of a reader that went through every fault",
                       [] { reader_stop_all(false); });
}

TEST_F(ReaderRegistry, ShortPollMsIsKeptByTheTask) {
  reader_sim sim;
  configure("[Front]\nPort=" + sim.port() + "\nPollMs=50\n[Back]\n");
  ASSERT_TRUE(reader_start("Front", false));
  ASSERT_TRUE(env.wait_for("Init ZELK OK", 5000));
  ASSERT_TRUE(sim.ok("clear"));
  // The pause itself is checked against a set clock in the link tests; here the task keeps polling.
  auto polls = [&] {
    size_t n = 0;
    for (const auto& line : sim.lines()) n += line == "?r";
    return n;
  };
  // Eight polls at 50 ms take about 400 ms; the 30 s limit leaves room for a slow machine.
  EXPECT_TRUE(testenv::eventually([&] { return polls() >= 8; }, 30000, 50));
  ASSERT_TRUE(sim.tap("quick"));
  EXPECT_TRUE(wait_tap("Front:quick", 2000));
}

TEST_F(ReaderRegistry, UnplugAndReplugIsPickedUpWithinAPoll) {
  reader_sim sim;
  configure("[Front]\nPort=" + sim.port() + "\n[Back]\n");
  ASSERT_TRUE(reader_start("Front", false));
  ASSERT_TRUE(env.wait_for("Init ZELK OK", 5000));
  // Kept across the unplug, so the last check shows that this same instance reconnected.
  auto inst = reader_find("Front");

  ASSERT_TRUE(sim.ok("unplug 0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The count must still be 1: no bring-up may succeed while the reader is gone.
  EXPECT_EQ(env.count("Init ZELK OK"), 1u);
  ASSERT_TRUE(sim.ok("replug"));
  // Waits for the second occurrence, since the first is still in the log and would match at once.
  ASSERT_TRUE(env.wait_for("Init ZELK OK", 20000, 2)) << "the replugged reader was never brought up";
  ASSERT_TRUE(sim.tap("after-replug"));
  EXPECT_TRUE(wait_tap("Front:after-replug", 3000));
  EXPECT_TRUE(inst->connected);
}

TEST_F(ReaderRegistry, PortLockWaitsStayBoundedUnderASecondThread) {
  reader_sim sim;
  configure("[Front]\nPort=" + sim.port() + "\n[Back]\n");
  ASSERT_TRUE(reader_start("Front", false));
  ASSERT_TRUE(env.wait_for("Init ZELK OK", 5000));
  auto inst = reader_find("Front");

  std::atomic<bool> done{false};
  std::atomic<long> longest_ms{0};
  std::atomic<int> calls{0};
  std::thread hammer([&] {
    // The flag is read only between rounds, so a round already begun runs to its end after done is
    // set.
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      std::string key;
      reader_public_key(*inst, key);
      reader_feedback(*inst, feedback_kind::beep, "?beep 10");
      reader_led(*inst, 0x00FF00, 0, 0, 0);
      long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      // Only this thread writes the maximum, so comparing and then storing needs no further
      // locking.
      if (ms > longest_ms) longest_ms = ms;
      ++calls;
    }
  });
  // These taps must get through while the other thread keeps competing for the same port.
  for (int i = 0; i < 5; ++i) {
    std::string payload = "busy-" + std::to_string(i);
    ASSERT_TRUE(sim.tap(payload));
    EXPECT_TRUE(wait_tap("Front:" + payload, 5000));
  }
  // The reader vanishes mid-hammer and returns.
  ASSERT_TRUE(sim.ok("unplug 800"));
  // Back once the agent has brought it up again.
  ASSERT_TRUE(env.wait_for("Init ZELK OK", 10000, 2));
  ASSERT_TRUE(sim.tap("busy-after"));
  EXPECT_TRUE(wait_tap("Front:busy-after", 8000));
  done = true;
  // Every lock wait is bounded, so the round under way ends; one that hangs never lets the hammer go.
  testenv::ends_within(60000, "the last round of port-lock calls", [&] { hammer.join(); });
  // Shows that the competing thread really ran alongside the taps. The longest round is only
  // printed; the limit that can fail the test is the one on the join.
  EXPECT_GT(calls.load(), 10);
  std::printf("[ figures  ] longest round of three port-lock calls: %ld ms\n", longest_ms.load());
}

}  // namespace
