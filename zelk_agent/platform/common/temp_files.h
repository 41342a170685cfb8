#pragma once
// Temporary files that a write of this process has under way: never taken for a crashed writer's.
#include <string>

void temp_file_begin(const std::string& path);
void temp_file_end(const std::string& path);
