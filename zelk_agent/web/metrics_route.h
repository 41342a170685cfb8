#pragma once
// GET /metrics: the agent's counters and gauges in the Prometheus text format (version 0.0.4).
#include <optional>
#include <string>

struct server_instance;
struct http_request;
struct text_buffer;

int metrics_route(server_instance& s, const std::optional<std::string>& root, const http_request& request,
                  text_buffer& response);
