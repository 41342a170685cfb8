// Until the cloud client provides them: nothing is delivered, so routing reports the failure.
#include "web/tap_delivery.h"

bool send_tap_to_url(reader_instance&, const char*, const char*, const char*) { return false; }
bool send_tap_to_cloud(reader_instance&, const char*, const char*, const char*) { return false; }
