#pragma once
// Self-update entry points the REST API calls.

// True when a newer version was found (and recorded as [Update] NewVer in the agent state).
bool check_for_update();
// True when the installer of the new version was started.
bool download_and_install_update();
