// The Windows platform layer on the system's own interfaces (under Wine on the build machines).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <thread>

#include "host/settings.h"
#include "platform/fs.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/process_spawn.h"
#include "platform/resolve.h"
#include "platform/serial.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "resources/cert_bundle.h"

namespace {
// The call creates an empty file under the name it returns, so tests overwrite that file and
// delete it at the end.
std::string temp_path(const char* tag) {
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  GetTempFileNameA(dir, tag, 0, path);
  return path;
}
// Linux paths of the build tree seen from Windows: Wine maps the root on drive Z:.
std::string build_path(const std::string& relative) { return std::string("Z:") + ZELK_BINARY_DIR + "/" + relative; }
}  // namespace

TEST(WinPaths, DataFolderIsTheCommonApplicationDataFolder) {
  char shell[MAX_PATH] = {};
  ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, shell)));
  // The folder is joined with a forward slash, which Windows file calls accept, so the expected
  // text has to use one too.
  EXPECT_EQ(data_folder_path(), std::string(shell) + "/ZELKAgent");
  EXPECT_EQ(settings_file_path(), std::string(shell) + "/ZELKAgent/ZELKAgent.ini");
  EXPECT_FALSE(executable_path().empty());
  // The last ".exe" must start four characters before the end, so the name has to end in it.
  EXPECT_EQ(executable_path().rfind(".exe"), executable_path().size() - 4);
}

TEST(WinSystem, OsNameVersionAndBundleComeFromTheSystemAndResources) {
  std::string os;
  ASSERT_TRUE(os_product_name(os));
  EXPECT_NE(os.find("Windows"), std::string::npos) << os;
  uint64_t version = 0;
  ASSERT_TRUE(program_version_resource(version));  // this program carries the agent's resources
  uint64_t expected = 0;
  ASSERT_TRUE(agent_product_version(expected));
  // The version is read by two routes, from the program's resource and from the agent's own
  // function, and both must give the same number.
  EXPECT_EQ(version, expected);
  // This text is a literal, so it has to change together with the agent's version.
  EXPECT_EQ(agent_version_text(), "1.0.0.0");
  std::string generated;
  ASSERT_TRUE(file_read_all(build_path("zelk_agent/resources/x509_crt_bundle.bin"), generated));
  std::string_view embedded = x509_crt_bundle_bytes();
  // Checked before the comparison, because an empty bundle on both sides would otherwise count as
  // equal.
  ASSERT_GT(embedded.size(), 1000u);
  EXPECT_EQ(std::string(embedded), generated);
}

TEST(WinFiles, AtomicWriteStampAndCrossThreadLock) {
  std::string path = temp_path("fs");
  ASSERT_TRUE(file_write_atomic(path, "first"));
  file_stamp a, b;
  ASSERT_TRUE(file_stamp_get(path, a));
  // The new text is 14 bytes against 5, so the file differs in size even if both writes fall
  // within one tick of the file clock.
  ASSERT_TRUE(file_write_atomic(path, "second, longer"));
  ASSERT_TRUE(file_stamp_get(path, b));
  EXPECT_NE(a, b);
  std::string text;
  ASSERT_TRUE(file_read_all(path, text));
  EXPECT_EQ(text, "second, longer");
  EXPECT_FALSE(file_read_all(path + ".none", text));
  EXPECT_FALSE(is_directory(path));
  // A file_lock held by one thread keeps another waiting until its time runs out.
  std::string folder = path + ".d";
  ASSERT_TRUE(make_directory(folder));
  // Making a folder that already exists reports false, so a caller can't read false as "the folder
  // is not there".
  EXPECT_FALSE(make_directory(folder));
  {
    file_lock held(folder);
    ASSERT_TRUE(held.locked());
    // Starts as true, so the false expected below can only have been stored by the thread.
    std::atomic<bool> other_locked{true};
    // The temporary lock lives until the end of the statement, so a lock it did get would be
    // released at once. The join makes sure the result is stored before it is read.
    std::thread([&] { other_locked = file_lock(folder, 100).locked(); }).join();
    EXPECT_FALSE(other_locked);
  }
  std::atomic<bool> later{false};
  // The same attempt as before, but held has gone out of scope and released the folder, so 100 ms
  // are enough now.
  std::thread([&] { later = file_lock(folder, 100).locked(); }).join();
  EXPECT_TRUE(later);
  RemoveDirectoryA(folder.c_str());
  DeleteFileA(path.c_str());
}

TEST(WinProcess, RunsCapturesAndReportsExitCodes) {
  std::string out;
  EXPECT_EQ(process_run({"cmd.exe", "/c", "echo", "hello there"}, &out, 30000), 0);
  // Searches the output instead of comparing it whole, since echo adds a line end and the blank
  // may bring quotes with it.
  EXPECT_NE(out.find("hello there"), std::string::npos) << out;
  EXPECT_EQ(process_run({"cmd.exe", "/c", "exit 3"}, nullptr, 30000), 3);
  // A program that can't be started gives -1, which sets it apart from the exit codes 0 and 3
  // above.
  EXPECT_EQ(process_run({"no-such-program-zelk.exe"}, nullptr, 5000), -1);
  // Here 0 means started. Both a program that does not exist and an empty argument list must give
  // something else.
  EXPECT_NE(process_spawn_detached({"no-such-program-zelk.exe"}), 0);
  EXPECT_NE(process_spawn_detached({}), 0);
}

TEST(WinSockets, LoopbackExchangeTimeoutsAndRefusal) {
  // Port 0 lets the system choose a free port, so test runs side by side don't collide. The number
  // is asked for afterwards.
  int listener = tcp_listen("127.0.0.1", 0);
  ASSERT_NE(listener, invalid_socket);
  uint16_t port = tcp_local_port(listener);
  ASSERT_NE(port, 0);
  EXPECT_EQ(tcp_accept(listener, 50), invalid_socket);  // nobody calling: bounded wait
  connect_error err;
  // The system completes the connection while it waits in the listener's queue, so one thread can
  // connect first and accept second.
  int client = tcp_connect("127.0.0.1", port, 5000, &err);
  ASSERT_NE(client, invalid_socket);
  int server = tcp_accept(listener, 5000);
  ASSERT_NE(server, invalid_socket);
  EXPECT_EQ(tcp_peer_address(server), "127.0.0.1");
  ASSERT_TRUE(tcp_send_all(client, "ping", 4));
  char buf[16] = {};
  EXPECT_EQ(tcp_recv_timeout(server, buf, sizeof buf, 5000), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // No data in time is -2, while 0 is kept for a peer that has closed, as the check after
  // tcp_close(client) shows.
  EXPECT_EQ(tcp_recv_timeout(server, buf, sizeof buf, 50), -2);
  // Once the socket has its own timeouts, plain tcp_recv also comes back with -2 instead of
  // waiting on.
  ASSERT_TRUE(tcp_set_timeouts(server, 50, 1000));
  EXPECT_EQ(tcp_recv(server, buf, sizeof buf), -2);
  tcp_close(client);
  EXPECT_EQ(tcp_recv_timeout(server, buf, sizeof buf, 5000), 0);  // orderly close
  tcp_close(server);
  tcp_close(listener);
  // The port is free now: a connection is refused, not timed out.
  EXPECT_EQ(tcp_connect("127.0.0.1", port, 5000, &err), invalid_socket);
  EXPECT_EQ(err, connect_error::connect_failed);
  // The .invalid ending is reserved and never registered, so the failure comes from the name
  // look-up and not from the connection.
  EXPECT_EQ(tcp_connect("no-such-host.invalid", 80, 5000, &err), invalid_socket);
  EXPECT_EQ(err, connect_error::resolve_failed);
}

TEST(WinSockets, LookUpsThroughTheSystemEndAtAStop) {
  std::vector<socket_address> out;
  std::string message;
  EXPECT_EQ(resolve_host("localhost", 80, 5000, {}, out, &message), resolve_status::ok) << message;
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(resolve_host("::1", 80, 5000, {}, out), resolve_status::ok);  // literals ask nobody
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].family, AF_INET6);
  std::stop_source stopped;
  stopped.request_stop();
  // The same name resolved above, so only the token, stopped before the call, can turn the result
  // into cancelled.
  EXPECT_EQ(resolve_host("localhost", 80, 5000, stopped.get_token(), out), resolve_status::cancelled);
  connect_error err;
  EXPECT_EQ(tcp_connect("localhost", 9, 5000, &err, stopped.get_token()), invalid_socket);
  EXPECT_EQ(err, connect_error::cancelled);
  // A stop while the system is still looking: the look-up is left to finish and free itself.
  for (int i = 0; i < 20; ++i) {
    std::stop_source later;
    // The stop races with the look-up, so it may land before, during or after it. Both ok and
    // cancelled are therefore right.
    std::thread stopper([&later] { later.request_stop(); });
    resolve_status s = resolve_host("localhost", 80, 5000, later.get_token(), out);
    // The thread must be joined in each round: destroying a joinable std::thread ends the program.
    stopper.join();
    EXPECT_TRUE(s == resolve_status::ok || s == resolve_status::cancelled);
  }
  // Gives look-ups left behind by cancelled rounds time to finish while the process is still
  // running.
  Sleep(500);
}

// Walks through one turn of an event loop on a single thread: poll, then accept, read or send with
// calls that return at once, with wake_signal as the way to break off a poll.
TEST(WinSockets, EventLoopCallsNeverWait) {
  int listener = tcp_listen("127.0.0.1", 0);
  ASSERT_NE(listener, invalid_socket);
  ASSERT_TRUE(socket_set_nonblocking(listener));
  std::string peer;
  EXPECT_EQ(tcp_accept_now(listener, &peer), invalid_socket);
  wake_signal wake;
  ASSERT_GE(wake.fd(), 0);
  socket_poll_entry entries[2] = {{listener, socket_readable, 0}, {wake.fd(), socket_readable, 0}};
  // The result is the number of ready entries, so 0 means that the 20 ms ran out.
  EXPECT_EQ(socket_poll(entries, 2, 20), 0);
  wake.signal();
  EXPECT_EQ(socket_poll(entries, 2, 5000), 1);
  EXPECT_EQ(entries[1].got & socket_readable, socket_readable);
  // The signal stays readable until it is drained. Without this the next poll would report it
  // again instead of running out of time.
  wake.drain();
  EXPECT_EQ(socket_poll(entries, 2, 20), 0);
  int client = tcp_connect("127.0.0.1", tcp_local_port(listener), 5000);
  ASSERT_NE(client, invalid_socket);
  // Only the first entry is polled. A listener becomes readable when a connection is waiting to be
  // accepted.
  EXPECT_EQ(socket_poll(entries, 1, 5000), 1);
  int server = tcp_accept_now(listener, &peer);
  ASSERT_NE(server, invalid_socket);
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_EQ(tcp_local_address(server), "127.0.0.1");
  char buf[8];
  // Nothing has been sent yet, and "no data now" is -2 here just as a timeout is in the waiting
  // calls.
  EXPECT_EQ(tcp_recv_now(server, buf, sizeof buf), -2);
  EXPECT_EQ(tcp_send_now(client, "abc", 3), 3);
  socket_poll_entry one{server, socket_readable, 0};
  // Sent bytes may take a moment to arrive even on loopback, so the poll comes before the read
  // that does not wait.
  ASSERT_EQ(socket_poll(&one, 1, 5000), 1);
  EXPECT_EQ(tcp_recv_now(server, buf, sizeof buf), 3);
  // The connection itself still waits in the plain calls, as on Linux.
  EXPECT_EQ(tcp_recv_timeout(server, buf, sizeof buf, 50), -2);
  EXPECT_FALSE(local_host_names().empty());
  tcp_close(client);
  tcp_close(server);
  tcp_close(listener);
}

TEST(WinSerial, DeviceNamesAndMissingPorts) {
  EXPECT_EQ(com_port_device_path("COM3"), "\\\\.\\COM3");
  // A name that already has the device prefix is left alone. The prefix is needed to open ports
  // above COM9.
  EXPECT_EQ(com_port_device_path("\\\\.\\COM12"), "\\\\.\\COM12");
  // Starts with a value other than no_port, so the check after the failed open shows that
  // com_port_open itself resets it.
  com_port port = 7;
  EXPECT_FALSE(com_port_open("COM231", 115200, port));
  EXPECT_EQ(port, no_port);
  EXPECT_FALSE(com_port_alive(no_port));
  EXPECT_EQ(com_port_queue_count(no_port), 0u);
  // With no_port there is nothing to read from, so the count must be 0. The variable only serves
  // as a place for the one byte.
  EXPECT_EQ(com_port_read(no_port, &port, 1, 10), 0u);
  // The Ports class enumeration answers (a Wine prefix may list none); every entry is well-formed.
  for (const auto& d : serial_devices()) EXPECT_FALSE(d.port_name.empty() && d.friendly_name.empty());
}

TEST(WinTrust, UnsignedPackageIsRefused) {
  std::string path = temp_path("msi");
  // 4096 letters x are neither an installer package nor signed, so the check must refuse the file
  // and also give a reason.
  ASSERT_TRUE(file_write_atomic(path, std::string(4096, 'x')));
  std::string reason;
  EXPECT_FALSE(code_signature_verified(path, "", reason));
  EXPECT_FALSE(reason.empty());
  // The quotes around %s keep a package path with blanks together as one argument.
  EXPECT_EQ(default_install_command(), "msiexec.exe /qn /i \"%s\"");
  DeleteFileA(path.c_str());
}
