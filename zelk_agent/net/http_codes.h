#pragma once
// Names the HTTP client and the local server share, so one file may use both.

// Result codes common to both sides. Each side adds its own (http_client.h, web/http_server.h).
constexpr int http_ok = 0;
constexpr int http_out_of_memory = 2;
constexpr int http_bad_request_line = 102;

enum http_method : int { http_get = 0, http_post = 1, http_head = 2 };
