#pragma once
// The launcher opens the agent's local configuration UI in the user's browser and ends.
#include <string>

// Longest address the launcher hands to the browser; a longer port text is cut to fit.
constexpr size_t launcher_address_max = 255;

// "http://localhost:" followed by [WebServer] Port of the agent's settings file (default "9190"),
// taken as text and cut to launcher_address_max characters.
std::string launcher_address();

// Makes sure the agent's data folder exists, then starts the browser on the address without a shell
// and without waiting: the program named by the environment variable BROWSER when it is set and not
// empty, otherwise xdg-open. Always returns 0, the process exit code.
int launcher_main();
