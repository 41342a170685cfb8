/*
 * These tests drive the agent through its command line, its run loop, its systemd service commands
 * and its console keys. The earlier ones call agent_main inside the test process and watch it
 * through hooks and a log observer, which outlive a single run, so tests set or clear them around
 * each run. The later ones start the real executable as a child and steer it with a fake
 * systemctl, a notify socket or a pseudo terminal. Results are judged by exact output, the files
 * left behind and the order of events.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/agent.h"
#include "host/clock.h"
#include "host/log.h"
#include "support/temp_env.h"
#include "update/update.h"

using testenv::read_file;
using testenv::write_file;
namespace fs = std::filesystem;

namespace {
// The words are taken by value because argv needs writable char pointers, and these stay valid
// until agent_main returns. The closing null is not counted: {"appmode"} gives an argc of 2 and
// three slots in argv.
int run_agent(std::vector<std::string> words) {
  std::vector<char*> argv{const_cast<char*>("zelk_agent")};
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return agent_main(int(argv.size() - 1), argv.data());
}


// A web server on any free port, and an update check that stays on this machine.
const char* quiet_settings =
    "[WebServers]\nDefaultWebServer=WebServer\n[WebServer]\nPort=0\n"
    "[Update]\nAgentVersionURL=http://127.0.0.1:9/ZELKAgent.txt\nAgentInstallerURL=http://127.0.0.1:9/ZELKAgent.msi\n"
    "[Log]\nTimestamp=\n";
}  // namespace

TEST(AgentCommandLine, HashfilesRecordsBaseNamesAndGoesOnAfterFailures) {
  testenv::data_folder data;
  agent_hooks hooks;
  // The real recorder is plugged in here, so the run leaves an actual state file to compare.
  hooks.record_file_digest = record_file_digest;
  agent_set_hooks(hooks);
  std::string dir = testenv::make_temp_dir();
  write_file(dir + "/a.bin", "abc");
  write_file(dir + "/x\\b.bin", "abc");  // the part after a backslash is the base name too
  write_file(dir + "/empty.bin", "");
  std::vector<std::string> lines;
  // The observer holds a reference to a local vector, so it has to be taken off again before the
  // test returns.
  agent_log_set_observer([&](const std::string& l) { lines.push_back(l); });
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_agent({"hashfiles", dir + "/a.bin", dir + "/empty.bin", dir + "/missing.bin", dir + "/x\\b.bin"}), 0);
  testing::internal::GetCapturedStdout();
  agent_log_set_observer({});
  // This is the SHA-256 of the three bytes "abc" in upper-case hex, so both good files share it.
  const std::string sha_abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Comparing the whole file also proves that the empty and the missing file left no section
  // behind, while b.bin, named after both failures, was still recorded.
  EXPECT_EQ(read_file(data.state("agent-state")), "[a.bin]\nhash=" + sha_abc + "\n[b.bin]\nhash=" + sha_abc + "\n");
  std::vector<std::string> expected{
      "Setting hash for \"" + dir + "/a.bin\"",       "Hash \"a.bin\" = " + sha_abc,
      "Setting hash for \"" + dir + "/empty.bin\"",   "Failed to hash file \"" + dir + "/empty.bin\"",
      "Setting hash for \"" + dir + "/missing.bin\"", "Failed to hash file \"" + dir + "/missing.bin\"",
      "Setting hash for \"" + dir + "/x\\b.bin\"",    "Hash \"b.bin\" = " + sha_abc};
  EXPECT_EQ(lines, expected);
  fs::remove_all(dir);
}

TEST(AgentCommandLine, FirstStartWritesExactlyTheDefaults) {
  testenv::data_folder data;
  // systemd passes this variable to services of type notify. One inherited from the environment of
  // the test run could make the agent take itself for a started service.
  unsetenv("NOTIFY_SOCKET");
  agent_set_hooks({});
  EXPECT_EQ(run_agent({}), 0);  // not started by the service manager: returns at once
  EXPECT_EQ(read_file(data.settings()), "[WebServers]\nDefaultWebServer=WebServer\n[WebServer]\nPort=9190\nConfigServer=1\n");
  write_file(data.settings(), "[WebServer]\nPort=1234\n");
  EXPECT_EQ(run_agent({}), 0);
  EXPECT_EQ(read_file(data.settings()), "[WebServer]\nPort=1234\n");  // an existing file is never touched
  // The file has to go first, because create_directory throws when a plain file already has that
  // name.
  fs::remove(data.settings());
  fs::create_directory(data.settings());  // a folder of that name counts as missing, and survives
  EXPECT_EQ(run_agent({}), 0);
  EXPECT_TRUE(fs::is_directory(data.settings()));
}

TEST(AgentRunLoop, RestartRebuildsEverythingInOrderInOneProcess) {
  testenv::data_folder data;
  write_file(data.settings(), "[WebServers]\na=WebServer\nb=Second\n[Log]\nTimestamp=\n");
  // Guards the events and the per-pass records: the hooks fill them on the agent's side while the
  // test thread polls count().
  std::mutex m;
  std::vector<std::string> events;
  auto note = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  };
  auto count = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    return std::count(events.begin(), events.end(), e);
  };
  agent_hooks hooks;
  // Each pass has its own stop: fresh when it starts, requested by the restart or the stop that ends it.
  std::vector<std::stop_token> pass_stops;
  std::vector<bool> stopped_at_start;
  // note() takes and releases the mutex before the hook locks it for itself. Calling note() under
  // that lock would lock a non-recursive mutex twice.
  hooks.start_readers = [&] {
    note("start readers");
    std::lock_guard<std::mutex> lock(m);
    pass_stops.push_back(agent_stop_token());
    // The state is stored at once, because a look at the token after the run would only show that
    // its pass has ended.
    stopped_at_start.push_back(pass_stops.back().stop_requested());
  };
  hooks.stop_readers = [&] { note("stop readers"); };
  hooks.start_server = [&](const std::string& s) { note("server " + s); };
  hooks.stop_servers = [&] { note("stop servers"); };
  hooks.web_teardown = [&] { note("teardown"); };
  agent_set_hooks(hooks);
  std::vector<std::string> log;
  // Log lines go into the same list as the hook calls, with a "log " prefix, so one comparison
  // covers the order of both. Blank lines are dropped.
  agent_log_set_observer([&](const std::string& l) {
    if (l != "") note("log " + l);
  });
  testing::internal::CaptureStdout();
  std::thread agent([] { run_agent({"appmode"}); });
  // "server Second" is the last start event of a pass, so a count of 1 means the first pass is
  // fully up and a count of 2 means the restarted one is. Asking for the restart or the stop
  // earlier could cut a start short and change the list.
  ASSERT_TRUE(testenv::eventually([&] { return count("server Second") == 1; }));
  agent_request_restart();
  ASSERT_TRUE(testenv::eventually([&] { return count("server Second") == 2; }));
  uint64_t asked = tick_ms();
  agent_request_stop();
  agent.join();
  // The key watcher sleeps on stdin for seconds at a time: the end of the run must wake it.
  EXPECT_LT(tick_ms() - asked, 4000u);
  // From here the records are read without the lock, which is fine because the agent thread has
  // been joined.
  ASSERT_EQ(pass_stops.size(), 2u);
  EXPECT_EQ(stopped_at_start, std::vector<bool>({false, false}));
  EXPECT_TRUE(pass_stops[0].stop_requested());
  EXPECT_TRUE(pass_stops[1].stop_requested());
  testing::internal::GetCapturedStdout();
  agent_log_set_observer({});
  agent_set_hooks({});

  // One complete pass: the readers start before the servers, and on the way down the readers stop
  // first, then the servers, then the web teardown.
  std::vector<std::string> pass{"log ------------------------------------------------",
                                "log Starting agent",
                                "log Version: 1.0.0.0",
                                "start readers",
                                "server WebServer",
                                "server Second",
                                "stop readers",
                                "log Stopping all servers",
                                "stop servers",
                                "teardown",
                                "log All servers stopped"};
  // The OS line depends on the machine, so it is left out. rfind with position 0 matches only at
  // the start of the string.
  std::vector<std::string> got;
  for (auto& e : events)
    if (e.rfind("log OS: ", 0) != 0) got.push_back(e);
  std::vector<std::string> expected = pass;
  // The restarted pass must repeat the first one exactly, giving 22 entries from the 11 above.
  expected.insert(expected.end(), pass.begin(), pass.end());
  EXPECT_EQ(got, expected);
}

// The real executable against a fake systemctl on PATH.
class ServiceControl : public testing::Test {
protected:
  void SetUp() override {
    bin = testenv::make_temp_dir("bin");
    units = testenv::make_temp_dir("units");
    // The fake logs its arguments first, so even calls that fail as unreachable are recorded.
    // Without a state file is-active answers inactive. A stop sets the state to deactivating with
    // polls at 2: the first query lowers it to 1, the second to 0 and stores inactive but still
    // prints the old state, and the third prints inactive. As with the real tool, is-active exits
    // 0 for active and 3 otherwise.
    write_file(bin + "/systemctl",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo \"$*\" >> \"$d/calls\"\n"
               "[ -f \"$d/unreachable\" ] && exit 1\n"
               "case \"$1\" in\n"
               "  is-active) s=$(cat \"$d/state\" 2>/dev/null || echo inactive)\n"
               "    if [ \"$s\" = deactivating ]; then n=$(cat \"$d/polls\"); n=$((n-1)); echo $n > \"$d/polls\";\n"
               "      [ $n -le 0 ] && echo inactive > \"$d/state\"; fi\n"
               "    echo \"$s\"; [ \"$s\" = active ] && exit 0; exit 3;;\n"
               "  stop) echo deactivating > \"$d/state\"; echo 2 > \"$d/polls\";;\n"
               "esac\n"
               "exit 0\n");
    // A search along PATH passes over files that are not executable, so without this the real
    // systemctl could be run instead.
    fs::permissions(bin + "/systemctl", fs::perms::owner_all);
  }
  void TearDown() override {
    fs::remove_all(bin);
    fs::remove_all(units);
  }
  std::string run(const std::string& words, const std::string& program = testenv::agent_executable()) {
    // The fake's folder comes first on PATH so it wins over the real systemctl, and unit files go
    // to a temporary folder. The program is in single quotes, so blanks and $ in its path survive.
    // The words are not quoted, so "start stop" arrives as two arguments.
    std::string cmd = "PATH=" + bin + ":$PATH ZELK_SYSTEMD_UNIT_DIR=" + units + " ProgramData=" + data.root() + " '" +
                      program + "' " + words + " 2>&1";
    std::string out;
    testenv::run_command(cmd, &out);
    return out;
  }
  std::string unit() const { return units + "/ZELKAgent.service"; }
  testenv::data_folder data;
  std::string bin, units;
};

TEST_F(ServiceControl, StartInstallsThenStartsAndAgainStartsTheInstalled) {
  EXPECT_EQ(run("start"), "Starting service\nCreating service\nStarting service\n");
  std::string text = read_file(unit());
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  // The expected path has its symbolic links resolved, so it holds even when the build folder is
  // reached through a link.
  EXPECT_NE(text.find("ExecStart=\"" + fs::canonical(testenv::agent_executable()).string() + "\"\n"), std::string::npos);
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("WatchdogSec=30\n"), std::string::npos);
  // The upper-case word works as well, and a start with the unit already in place prints the same
  // three lines.
  EXPECT_EQ(run("START"), "Starting service\nCreating service\nStarting service\n");
  std::string calls = read_file(bin + "/calls");
  EXPECT_NE(calls.find("enable ZELKAgent.service"), std::string::npos);
  // With --no-block systemctl queues the start job and returns without waiting for it to finish.
  EXPECT_NE(calls.find("start --no-block ZELKAgent.service"), std::string::npos);
  // The root unit that installs verified updates comes along, started by its path unit.
  EXPECT_NE(calls.find("enable ZELKAgent-update.path"), std::string::npos);
  std::string root_unit = read_file(units + "/ZELKAgent-update.service");
  // The match ends after the blank that follows install-update, so the argument after it is left
  // open here.
  EXPECT_NE(root_unit.find("ExecStart=\"" + fs::canonical(testenv::agent_executable()).string() + "\" install-update "),
            std::string::npos)
      << root_unit;
  EXPECT_NE(read_file(units + "/ZELKAgent-update.path").find("Unit=ZELKAgent-update.service"), std::string::npos);
}

namespace {
// systemd's own rating of a unit's sandbox: the figure of "Overall exposure level", -1 when not found.
double exposure_of(const std::string& unit_file) {
  std::string out;
  FILE* p = popen(("systemd-analyze security --offline=true --no-pager '" + unit_file + "' 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // For a line such as "Overall exposure level for ZELKAgent.service: 1.6 OK" the first search
  // finds the phrase, the second the ": " behind the unit name, and atof reads 1.6 from two
  // characters on, stopping at the blank.
  size_t at = out.find("Overall exposure level for ");
  if (at == std::string::npos) return -1;
  at = out.find(": ", at);
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 2);
}
}  // namespace

// The packaged unit and the one `start` writes run the agent unprivileged in a tight sandbox.
TEST_F(ServiceControl, UnitsAreSandboxed) {
  // The start is needed for its side effect: it writes the unit file that the loop reads as its
  // second entry.
  run("start");
  for (const std::string& file : {testenv::source_dir() + "/packaging/debian/ZELKAgent.service", unit()}) {
    SCOPED_TRACE(file);
    std::string text = read_file(file);
    // The line end is part of each text, so "CapabilityBoundingSet=" matches only with nothing
    // after it, which in systemd means an empty set of capabilities.
    for (const char* line : {"DynamicUser=yes\n", "SupplementaryGroups=dialout\n", "StateDirectory=ZELKAgent\n",
                             "ProtectSystem=strict\n", "NoNewPrivileges=yes\n", "CapabilityBoundingSet=\n",
                             "DevicePolicy=closed\n", "DeviceAllow=char-ttyUSB rw\n", "UMask=0077\n"})
      EXPECT_NE(text.find(line), std::string::npos) << line;
    // Machines without systemd-analyze skip just the rating; the text checks above have already
    // run.
    if (system("systemd-analyze --version >/dev/null 2>&1") != 0) continue;
    double exposure = exposure_of(file);
    std::printf("exposure of %s: %.1f\n", file.c_str(), exposure);
    // exposure_of returns -1 when it finds no figure. Without this lower bound such a failure
    // would pass the next check as a very good rating.
    EXPECT_GE(exposure, 0.0);
    EXPECT_LE(exposure, 2.0);
  }
}

// An install folder with blanks (and characters systemd would expand) stays one program path.
TEST_F(ServiceControl, UnitQuotesTheProgramPath) {
  std::string dir = testenv::make_temp_dir() + "/Program Files/ZELK 100%$x";
  fs::create_directories(dir);
  std::string program = dir + "/zelk_agent";
  std::error_code ec;
  // A hard link spares copying the executable but cannot cross file systems. The error code keeps
  // that case from throwing, and the copy takes over.
  fs::create_hard_link(testenv::agent_executable(), program, ec);
  if (ec) fs::copy_file(testenv::agent_executable(), program);
  EXPECT_EQ(run("start", program), "Starting service\nCreating service\nStarting service\n");
  std::string text = read_file(unit());
  // systemd expands % and $ in ExecStart, so each must be doubled: "100%$x" becomes "100%%$$x".
  // The last folder is therefore written out by hand, and only its parent goes through
  // canonical().
  EXPECT_NE(text.find("ExecStart=\"" + fs::canonical(fs::path(dir).parent_path()).string() +
                      "/ZELK 100%%$$x/zelk_agent\"\n"),
            std::string::npos)
      << text;
  // Two steps up from the program's folder lead past "Program Files" to the temporary folder, so
  // the whole tree goes.
  fs::remove_all(fs::path(dir).parent_path().parent_path());
}

TEST_F(ServiceControl, StopWaitsWhileStopPendingThenRemoves) {
  run("start");
  // The fake does not change its state on a start, so the running service has to be set up by
  // hand.
  write_file(bin + "/state", "active\n");
  EXPECT_EQ(run("appmode stop"), "Stopping service\nRequesting service stop\nSevice stopped\n");
  // The fake answers "deactivating" twice after the stop: the third state query finds it stopped.
  std::string calls = read_file(bin + "/calls");
  // Counting begins at the stop request, so a state query made before it is not included.
  size_t stop_at = calls.find("stop ");
  ASSERT_NE(stop_at, std::string::npos) << calls;
  size_t polls = 0;
  for (size_t at = calls.find("is-active", stop_at); at != std::string::npos; at = calls.find("is-active", at + 1))
    ++polls;
  EXPECT_EQ(polls, 3u) << calls;
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(units + "/ZELKAgent-update.service"));
  EXPECT_FALSE(fs::exists(units + "/ZELKAgent-update.path"));
  EXPECT_NE(read_file(bin + "/calls").find("disable ZELKAgent.service"), std::string::npos);
}

TEST_F(ServiceControl, StopOfStoppedServiceStillRemovesAndUnreachableManager) {
  // No state is written this time, so the fake reports inactive. The stop then prints no "stopped"
  // line but must still remove the unit.
  run("start");
  EXPECT_EQ(run("stop"), "Stopping service\nRequesting service stop\n");
  EXPECT_FALSE(fs::exists(unit()));
  write_file(bin + "/unreachable", "");
  // Both commands are tried in order: the failed start does not keep the stop from running and
  // reporting its own failure.
  EXPECT_EQ(run("start stop"), "Starting service\nFailed to open SCM\nStopping service\nFailed to open SCM\n");
}

TEST(AgentService, NotifiesReadyAndStopsOnSigterm) {
  testenv::data_folder data;
  std::string log = data.path() + "/agent.log";
  // quiet_settings ends inside its [Log] section, so the FileName line appended here belongs to
  // that section.
  write_file(data.settings(), std::string(quiet_settings) + "FileName=" + log + "\n");
  std::string sock_path = data.root() + "/notify.sock";
  int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  // The socket must be bound before the child starts, or its first message would find no receiver.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // After ten seconds without a message recv returns -1, so a silent agent fails the test instead
  // of hanging it.
  timeval tv{10, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  testenv::child_options options;
  options.quiet = true;
  // env sets the variable for the child alone and then replaces itself with the agent, so the
  // SIGTERM sent to child.pid() below reaches the agent itself.
  testenv::child_process child({"env", "NOTIFY_SOCKET=" + sock_path, testenv::agent_executable()}, options);
  char buf[256] = {};
  ASSERT_GT(recv(sock, buf, sizeof buf - 1, 0), 0);
  EXPECT_NE(std::string(buf).find("READY=1"), std::string::npos);
  ASSERT_TRUE(testenv::eventually([&] { return read_file(log).find("Starting agent") != std::string::npos; }));
  kill(child.pid(), SIGTERM);
  // recv adds no terminator. Clearing the buffer keeps the tail of a longer first message from
  // showing up behind the second.
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(recv(sock, buf, sizeof buf - 1, 0), 0);
  EXPECT_NE(std::string(buf).find("STOPPING=1"), std::string::npos);
  ASSERT_TRUE(child.wait_exit(15000));
  EXPECT_TRUE(child.exited_with(0));
  std::string text = read_file(log);
  for (const char* line : {"Service main entry\n", "Service stop requested\n", "All servers stopped\n", "Service main exit\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  close(sock);
}

TEST(AgentConsole, OnlyLowerCaseQStops) {
  testenv::data_folder data;
  std::string log = data.path() + "/agent.log";
  write_file(data.settings(), std::string(quiet_settings) + "FileName=" + log + "\n");
  // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and O_CLOEXEC
  // keeps this descriptor out of programs the test executes.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  testenv::child_options options;
  options.stdin_from = slave;
  options.stdout_to = slave;
  options.stderr_to_stdout = true;
  options.new_session = true;
  testenv::child_process child({testenv::agent_executable(), "appmode"}, options);
  // The master side reports EIO only when no slave descriptor is open any more, so the test must
  // give up its own copy for the drain to notice the child's end.
  close(slave);
  // Drain the terminal so the child never blocks on a full output buffer; ends with the child (EIO) or
  // when the test leaves early.
  std::atomic<bool> leaving{false};
  testenv::joining_thread drain([&] {
    char buf[1024];
    while (!leaving) {
      // The 50 ms limit lets the loop look at the leaving flag even when the agent prints nothing.
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(master, buf, sizeof buf) <= 0) break;
    }
  });
  // Declared after the drain thread and so destroyed before it: on an early return the flag is set
  // before the thread is joined, which would otherwise wait for a loop that goes on.
  testenv::scope_exit stop_drain([&] { leaving = true; });
  ASSERT_TRUE(testenv::eventually([&] { return read_file(log).find("Starting agent") != std::string::npos; }));
  ASSERT_EQ(write(master, "Qx", 2), 2);
  // Nothing to wait for when nothing should happen: the agent must still run a while later.
  EXPECT_FALSE(child.wait_exit(1500));
  // No line end follows the q, so the agent has to read single keys instead of waiting for a
  // complete line.
  ASSERT_EQ(write(master, "q", 1), 1);
  ASSERT_TRUE(child.wait_exit(10000));
  EXPECT_TRUE(child.exited_with(0));
  EXPECT_NE(read_file(log).find("All servers stopped"), std::string::npos);
  // The child is gone, so the drain's read ends (EIO) and only then is the descriptor closed.
  drain.join();
  close(master);
}
