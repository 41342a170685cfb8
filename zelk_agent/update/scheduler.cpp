#include "update/update.h"

// The update check and install land with the self-update work; until then the scheduler has nothing to do.
bool update_scheduler_tick() { return false; }
