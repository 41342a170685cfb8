#pragma once
// The REST routes every local server carries.
#include <cstddef>
#include <string>

#include "web/http_server.h"

constexpr size_t rest_route_count = 19;
extern const route rest_routes[rest_route_count];

// Shown by /config_get instead of a secret's value; /config_set never stores it.
constexpr const char* secret_mask = "********";
bool is_secret_key(const std::string& key);

// Root of the sysfs tree the port listing enumerates (tests point it at a fake tree).
void rest_set_sysfs_root(const std::string& root);
