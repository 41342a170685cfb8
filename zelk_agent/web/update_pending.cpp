// Until the self-update subsystem provides them: never an update, never an install.
#include "web/update_calls.h"

bool check_for_update() { return false; }
bool download_and_install_update() { return false; }
