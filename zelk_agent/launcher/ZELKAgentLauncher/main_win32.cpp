#include "platform/launcher_shell.h"

// A GUI-subsystem program without a window; the command line is not read.
int main() { return launcher_shell_main(); }
