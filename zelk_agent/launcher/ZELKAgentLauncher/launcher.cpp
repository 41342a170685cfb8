#include "launcher/ZELKAgentLauncher/launcher.h"

#include "host/settings.h"
#include "host/text.h"
#include "platform/fs.h"
#include "platform/process.h"

std::string launcher_address() {
  // The section is looked up without regard to case, so the agent's own [WebServer] is the one found.
  std::string port = settings_read_string("Webserver", "Port", "9190", 64);
  return cut("http://localhost:" + port, launcher_address_max);
}

int launcher_main() {
  // The agent may not have run yet; a folder that exists or cannot be made is no reason to stop.
  make_directory(data_folder_path());
  std::string browser = env_get("BROWSER");
  if (browser.empty()) browser = "xdg-open";
  // Nothing to report to: the launcher has no window and no console.
  process_start_detached({browser, launcher_address()});
  return 0;
}
