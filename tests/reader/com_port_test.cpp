// Serial port access over a pseudo-terminal the test drives byte by byte, and the port listing over a
// fake sysfs tree.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/serial.h"
#include "reader/reader.h"
#include "support/ends_within.h"

namespace {

using clock_type = std::chrono::steady_clock;

long elapsed_ms(clock_type::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// The far end of the line: the test plays the reader on the master side.
struct pty_pair {
  int master = -1;
  std::string slave_path;
  com_port port = no_port;
  pty_pair() {
    int slave = -1;
    char name[128];
    EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    slave_path = name;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    EXPECT_TRUE(com_port_open(slave_path, 115200, port));
    ::close(slave);
  }
  ~pty_pair() {
    com_port_close(port);
    if (master >= 0) ::close(master);
  }
  void peer_write(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size()); }
  // What the port wrote, once `expected_size` bytes are there (or 10 s passed); 0 takes what is there now.
  std::string peer_read(size_t expected_size = 0) {
    std::string out;
    auto until = clock_type::now() + std::chrono::seconds(10);
    char buf[512];
    do {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, expected_size ? 10 : 0) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) out.append(buf, size_t(n));
    } while (out.size() < expected_size && clock_type::now() < until);
    return out;
  }
  // Waits until the port has `count` bytes queued (or 10 s passed).
  bool queued(size_t count) {
    auto until = clock_type::now() + std::chrono::seconds(10);
    while (com_port_queue_count(port) < count) {
      if (clock_type::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST(ComPort, LineEndsConsumeExactlyWhatTheRulesSay) {
  pty_pair p;
  std::string line;

  // CR LF both waiting: the LF is consumed with the line.
  p.peer_write("OK\r\nNEXT\n");
  ASSERT_TRUE(p.queued(9));
  ASSERT_TRUE(com_port_read_line(p.port, line, 100, 500));
  EXPECT_EQ(line, "OK");
  ASSERT_TRUE(com_port_read_line(p.port, line, 100, 500));
  EXPECT_EQ(line, "NEXT");

  // CR alone with nothing queued: the line comes back at once; a late LF stays for the next purge.
  // The call's limit is a minute: returning at all shows the CR ended the line, not the limit.
  p.peer_write("OK\r");
  bool read = false;
  testenv::ends_within(30000, "a line ended by a lone CR", [&] {
    read = com_port_read_line(p.port, line, 100, 60000);
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(line, "OK");
  p.peer_write("\n");
  EXPECT_TRUE(p.queued(1));
  EXPECT_EQ(com_port_queue_count(p.port), 1u);
  com_port_purge(p.port);
  EXPECT_EQ(com_port_queue_count(p.port), 0u);

  // A line feed alone ends a line too.
  p.peer_write("A\nB\n");
  ASSERT_TRUE(com_port_read_line(p.port, line, 100, 500));
  EXPECT_EQ(line, "A");
}

TEST(ComPort, OverlongLineFillsTheBufferAndLeavesTheRestQueued) {
  pty_pair p;
  p.peer_write(std::string(200, 'x'));
  ASSERT_TRUE(p.queued(200));
  std::string line;
  ASSERT_TRUE(com_port_read_line(p.port, line, 100, 500));
  EXPECT_EQ(line.size(), 99u);
  EXPECT_EQ(com_port_queue_count(p.port), 101u);
}

TEST(ComPort, PartialLineAndSilenceAtTheTimeLimit) {
  pty_pair p;
  std::string line;
  p.peer_write("PART");
  auto start = clock_type::now();
  EXPECT_TRUE(com_port_read_line(p.port, line, 100, 300));
  EXPECT_EQ(line, "PART");
  EXPECT_GE(elapsed_ms(start), 290);

  start = clock_type::now();
  testenv::ends_within(10000, "a silent read with a 300 ms limit", [&] {
    EXPECT_FALSE(com_port_read_line(p.port, line, 100, 300));
  });
  EXPECT_EQ(line, "");
  EXPECT_GE(elapsed_ms(start), 290);

  char buf[8];
  EXPECT_EQ(com_port_read(p.port, buf, sizeof buf, 50), 0u);
  p.peer_write("xyz");
  EXPECT_EQ(com_port_read(p.port, buf, sizeof buf, 500), 3u);
}

TEST(ComPort, CommandFramingPurgeAndSilentReader) {
  pty_pair p;
  // A stale answer waiting before the command is discarded by the purge.
  p.peer_write("STALE\r\n");
  ASSERT_TRUE(p.queued(7));
  // The reader answers once the command has arrived, as a real one does.
  std::string got;
  std::thread peer([&] {
    got = p.peer_read(13);
    p.peer_write("FRESH\r\n");
  });
  std::string reply;
  EXPECT_TRUE(reader_command(p.port, "getserial", &reply, 64));
  peer.join();
  EXPECT_EQ(reply, "FRESH");
  EXPECT_EQ(got, "_\n?getserial\n");

  // No reply buffer: written only.
  EXPECT_TRUE(reader_command(p.port, "LED 000000", nullptr));
  EXPECT_EQ(p.peer_read(14), "_\n?LED 000000\n");
  // A line end inside the command text would run a second command: refused, nothing written.
  EXPECT_FALSE(reader_command(p.port, "LED 000000\n?x", nullptr));
  EXPECT_EQ(p.peer_read(), "");
  // A reply buffer of size 0 is refused.
  EXPECT_FALSE(reader_command(p.port, "p", &reply, 0));

  // Silent reader: false after about 1500 ms, empty reply.
  auto start = clock_type::now();
  reply = "junk";
  testenv::ends_within(15000, "a command to a silent reader", [&] {
    EXPECT_FALSE(reader_command(p.port, "p", &reply, 100));
  });
  EXPECT_EQ(reply, "");
  EXPECT_GE(elapsed_ms(start), 1490);
}

// Waits (at most 10 s) until the thread whose ID `tid` gets is asleep in the kernel, as in a pause's poll().
bool asleep(const std::atomic<pid_t>& tid) {
  auto until = clock_type::now() + std::chrono::seconds(10);
  while (clock_type::now() < until) {
    if (pid_t id = tid.load()) {
      std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t end = stat.rfind(')');
      if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The pause between two polls: it ends at its limit or at a wake, never spins on input that waits, and
// whatever arrived before or during it is still dropped by the next command (the discard skips the kernel
// only for a port that stayed quiet).
TEST(ComPort, PauseEndsAtLimitOrWakeAndInputAroundItIsStillDiscarded) {
  pty_pair p;
  auto command_gets_fresh_answer = [&] {
    std::thread peer([&] {
      p.peer_read(5);
      p.peer_write("FRESH\r\n");
    });
    std::string reply;
    bool ok = reader_command(p.port, "r", &reply, 64);
    peer.join();
    return ok && reply == "FRESH";
  };
  com_port_pause pause;
  struct row {
    const char* what;
    const char* before;  // waiting when the pause starts
    const char* during;  // arrives while it runs
  };
  for (const row& r : {row{"a quiet port", "", ""}, row{"a stale answer waiting", "STALE\r\n", ""},
                       row{"a stale answer arriving", "", "LATE\r\n"}}) {
    SCOPED_TRACE(r.what);
    if (*r.before) {
      p.peer_write(r.before);
      ASSERT_TRUE(p.queued(std::strlen(r.before)));
    }
    std::atomic<pid_t> pausing{0};
    std::thread late([&] {
      if (!*r.during) return;
      EXPECT_TRUE(asleep(pausing));
      p.peer_write(r.during);
    });
    auto start = clock_type::now();
    testenv::ends_within(15000, "a pause of 300 ms", [&] {
      pausing = ::gettid();
      pause.sleep(p.port, 300);
    });
    late.join();
    // Input does not end the pause early (which would turn the task's loop into a spin).
    EXPECT_GE(elapsed_ms(start), 290);
    EXPECT_TRUE(command_gets_fresh_answer());
  }

  // A wake ends a long pause, also one given before it began; the port may be closed meanwhile.
  std::atomic<pid_t> pausing{0};
  std::thread waker([&] {
    EXPECT_TRUE(asleep(pausing));
    pause.wake();
  });
  testenv::ends_within(15000, "a woken pause", [&] {
    pausing = ::gettid();
    pause.sleep(p.port, 60000);
  });
  waker.join();
  pause.wake();
  testenv::ends_within(15000, "a pause woken before it began", [&] { pause.sleep(no_port, 60000); });
  // Each wake ends one pause: the next runs to its limit.
  {
    auto start = clock_type::now();
    testenv::ends_within(15000, "a pause after the wakes", [&] { pause.sleep(p.port, 200); });
    EXPECT_GE(elapsed_ms(start), 190);
  }
}

TEST(ComPort, OpenRefusesAbsentPortsAndNoticesVanishedOnes) {
  com_port port = 1234;
  EXPECT_FALSE(com_port_open("/dev/zelk-no-such-port", 115200, port));
  EXPECT_EQ(port, no_port);
  EXPECT_FALSE(com_port_open("ttyZELK99", 115200, port));
  EXPECT_EQ(port, no_port);
  EXPECT_EQ(com_port_device_path("ttyS0"), "/dev/ttyS0");
  EXPECT_EQ(com_port_device_path("/tmp/x/port"), "/tmp/x/port");

  pty_pair p;
  EXPECT_FALSE(com_port_open(p.slave_path, 0, port)) << "no baud rate";
  EXPECT_TRUE(com_port_alive(p.port));
  // The peer hangs up: line settings can no longer be read, writes fail, reads stay bounded.
  ::close(p.master);
  p.master = -1;
  EXPECT_FALSE(com_port_alive(p.port));
  EXPECT_FALSE(reader_command(p.port, "r", nullptr));
  std::string line;
  testenv::ends_within(10000, "a read from a port whose peer hung up", [&] {
    EXPECT_FALSE(com_port_read_line(p.port, line, 100, 200));
  });
}

TEST(PortListing, HardwareIdTable) {
  struct row {
    const char* id;
    bool reader;
  } rows[] = {
      {"USB\\VID_303A&PID_8001&REV_0100", true},
      {"usb\\vid_303a&pid_8004&rev_ffff", true},
      {"USB\\VID_03EB&PID_2421", true},
      {"USB\\VID_03EB&PID_2420&REV_0001&MI_00", true},
      {"USB\\VID_303A&PID_1001&REV_0100", false},  // known vendor, other product
      {"USB\\VID_1234&PID_8001&REV_0100", false},
      {"USB\\VID_303A", false},                     // tail missing: parsed, but no product
      {"USB\\VEN_303A&PID_8001", false},            // a part present but different
      {"FTDIBUS\\VID_303A&PID_8001", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(usb_hardware_id_is_reader(r.id), r.reader) << r.id;
}

// Any rate the driver takes opens, also those without a Bxxx constant; 0 is no rate.
TEST(ComPort, OpensAtAnyBaudRate) {
  pty_pair p;
  com_port_close(p.port);
  for (uint32_t baud : {250000u, 14400u, 56000u, 128000u, 256000u, 9600u, 921600u}) {
    com_port port = no_port;
    ASSERT_TRUE(com_port_open(p.slave_path, baud, port)) << baud;
    uint32_t got = 0;
    EXPECT_TRUE(com_port_speed(port, got));
    EXPECT_EQ(got, baud);
    ASSERT_TRUE(com_port_write(port, std::string("x")));
    EXPECT_EQ(p.peer_read(1), "x") << baud;
    com_port_close(port);
  }
  com_port port = 5;
  EXPECT_FALSE(com_port_open(p.slave_path, 0, port));
  EXPECT_EQ(port, no_port);
}

TEST(PortListing, FakeSysfsTree) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/zelk_sysfs_XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  auto write = [](const fs::path& f, const std::string& s) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << s << "\n";
  };
  // USB reader: tty -> interface -> USB device holding the IDs.
  fs::path usb = root / "devices/pci0000:00/usb1/1-1";
  write(usb / "idVendor", "303a");
  write(usb / "idProduct", "8002");
  write(usb / "bcdDevice", "0100");
  write(usb / "manufacturer", "ZELK");
  write(usb / "product", "NFC Reader");
  fs::create_directories(usb / "1-1:1.0/tty/ttyACM0");
  // Another USB serial adapter, a plain UART, a device without a node name, and a virtual console.
  fs::path other = root / "devices/pci0000:00/usb1/1-2";
  write(other / "idVendor", "0403");
  write(other / "idProduct", "6001");
  fs::create_directories(other / "1-2:1.0");
  fs::create_directories(root / "devices/platform/serial8250");
  fs::path cls = root / "class/tty";
  auto add_tty = [&](const std::string& name, const fs::path& device, const std::string& uevent) {
    fs::create_directories(cls / name);
    if (!device.empty()) fs::create_directory_symlink(device, cls / name / "device");
    if (!uevent.empty()) write(cls / name / "uevent", uevent);
  };
  add_tty("ttyACM0", usb / "1-1:1.0", "MAJOR=166\nDEVNAME=ttyACM0");
  add_tty("ttyUSB0", other / "1-2:1.0", "DEVNAME=ttyUSB0");
  add_tty("ttyS0", root / "devices/platform/serial8250", "DEVNAME=ttyS0");
  add_tty("ttyX9", root / "devices/platform/serial8250", "MAJOR=4");
  add_tty("tty1", "", "DEVNAME=tty1");
  // UART slots: the one with hardware behind it stays, an empty one (type 0) is not a port.
  add_tty("ttyS1", root / "devices/platform/serial8250", "DEVNAME=ttyS1");
  write(cls / "ttyS1/type", "0");
  write(cls / "ttyS0/type", "4");

  std::string name, description;
  bool is_reader = true;
  std::vector<std::tuple<std::string, std::string, bool>> seen;
  size_t i = 0;
  for (; com_port_at(i, name, &description, &is_reader, root.string()); ++i)
    seen.emplace_back(name, description, is_reader);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_tuple(std::string("ttyACM0"), std::string("ZELK NFC Reader (ttyACM0)"), true));
  EXPECT_EQ(std::get<0>(seen[1]), "ttyS0");
  EXPECT_FALSE(std::get<2>(seen[1]));
  EXPECT_EQ(std::get<0>(seen[2]), "ttyUSB0");
  EXPECT_FALSE(std::get<2>(seen[2]));
  EXPECT_EQ(seen[3], std::make_tuple(std::string(), std::string(), false)) << "device without a node name";
  // Outputs are cleared past the end too.
  EXPECT_FALSE(com_port_at(i, name, &description, &is_reader, root.string()));
  EXPECT_EQ(name, "");
  EXPECT_FALSE(com_port_at(0, name, nullptr, nullptr, (root / "missing").string()));
  fs::remove_all(root);
}

}  // namespace
