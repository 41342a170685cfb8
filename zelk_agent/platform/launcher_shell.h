#pragma once
// The launcher's whole run on Windows through the wide API: the common application-data folder, the
// agent's settings file read with the profile functions, and the shell's "open" verb on the address.
// Always returns 0, the process exit code.
int launcher_shell_main();
