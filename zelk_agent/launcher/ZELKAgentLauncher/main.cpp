#include "launcher/ZELKAgentLauncher/launcher.h"

// The command line is not read.
int main() { return launcher_main(); }
