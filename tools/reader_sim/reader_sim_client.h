#pragma once
// Starts the reader simulator (reader_sim.py) as a child process and drives its control channel.
// Everything lives in a fresh temporary folder, so parallel tests never collide.
#include <string>
#include <vector>

#include "support/child_process.h"

class reader_sim {
public:
  // extra_args: further command-line options of the simulator (e.g. {"--label", "ABC"}).
  explicit reader_sim(const std::vector<std::string>& extra_args = {});
  ~reader_sim();
  reader_sim(const reader_sim&) = delete;
  reader_sim& operator=(const reader_sim&) = delete;

  bool started() const { return !port_.empty(); }
  // Stable path of the simulated port (a symbolic link that follows unplug and replug).
  const std::string& port() const { return port_; }
  const std::string& folder() const { return folder_; }
  pid_t pid() const { return child_.pid(); }
  // Folder where files received by rz land, and the key file ("key.pem") of the simulator.
  std::string files_dir() const { return folder_ + "/files"; }
  std::string key_file() const { return folder_ + "/key.pem"; }

  // One control request; the answer line ("OK ..." or "ERR ..."), or "" when the simulator is gone.
  std::string control(const std::string& request);
  bool ok(const std::string& request) { return control(request).rfind("OK", 0) == 0; }
  // Convenience requests.
  bool tap(const std::string& payload, const std::string& type = "", const std::string& uid = "");
  std::vector<std::string> lines();  // every line the reader received since the last "clear"
  std::string public_key();          // base64 of X||Y
  // Stops the simulator (quit, then SIGTERM to its process group, SIGKILL after 3 s).
  void stop();

  static std::string script_path();

private:
  testenv::child_process child_;
  int control_fd_ = -1;
  std::string folder_, port_, control_path_;
};
