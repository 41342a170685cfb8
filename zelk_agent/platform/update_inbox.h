#pragma once
// The folder in which the unprivileged agent leaves a verified update for the root installer. The root
// side treats everything in it as hostile: no links are followed, sizes are bounded, one file only.
#include <cstdint>
#include <string>

// True when this process runs with root's rights.
bool process_is_root();

// Takes the single regular file of `folder` into `content` (its name into `name`): the folder must be a
// real folder, hold exactly that one entry, not a link, at most max_size bytes. False with `reason`
// otherwise, and when the folder holds nothing ("empty").
bool inbox_take_single_file(const std::string& folder, uint64_t max_size, std::string& name, std::string& content,
                            std::string& reason);

// Removes every entry of `folder` without following links; false when something stayed.
bool inbox_clear(const std::string& folder);

// A settings file root may trust: a regular file (not a link), owned by root or by this process's user,
// writable by nobody else. False with `reason` otherwise.
bool file_is_trustworthy(const std::string& path, std::string& reason);

// A new folder only this process's user can enter, for copies that must not change under a check.
// Empty when none could be made.
std::string make_private_temp_folder();

// Sets an environment variable of this process; false on failure.
bool env_set(const char* name, const std::string& value);

// Renames a file within one file system (atomically replacing `to`); false on failure.
bool file_move(const std::string& from, const std::string& to);
