#pragma once
// The systemd units of the agent, as packaged; the program path in them is packaged_program_path.
#include <cstddef>

struct service_unit_file {
  const char* name;
  const char* text;
};
extern const service_unit_file service_unit_files[];
extern const size_t service_unit_file_count;
constexpr const char* packaged_program_path = "/usr/lib/zelk-agent/zelk_agent";
