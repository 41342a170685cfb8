#pragma once
// Entry of a reader instance's cloud thread (set with reader_set_cloud_task). Kept apart from
// cloud.h so callers need not see the HTTP client's declarations.
struct reader_instance;

void cloud_task(reader_instance& inst);
