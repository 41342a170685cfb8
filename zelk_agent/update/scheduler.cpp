#include "update/update.h"

// The update check and install land with the self-update work; until then the scheduler has nothing to do.
void update_scheduler_tick() {}
