/*
 * Answers a metrics scrape by reading the current reader state into two gauge families, labelled
 * by reader name, and rendering them as one text body; no values are kept here between requests.
 */
#include "web/metrics_route.h"

#include "host/metrics.h"
#include "reader/reader.h"
#include "taps/tap_outbox.h"
#include "web/http_server.h"

namespace {
// Returned when no answer was built; 0 means the response is filled.
constexpr int declined = 1;
}  // namespace

int metrics_route(server_instance& s, const std::optional<std::string>&, const http_request&, text_buffer& response) {
  if (!s.config_server) return declined;
  metrics_family connected{"zelk_reader_connected", "1 while a running reader is connected, 0 while it is not.",
                           "gauge", {"reader"}, {}};
  // A listed reader that is not connected still gets a sample, with value 0.
  for (const reader_snapshot& r : reader_snapshot_list()) connected.samples.push_back({{r.name}, r.connected ? 1.0 : 0.0});
  metrics_family outbox{"zelk_tap_outbox_depth",
                        "Taps waiting in the reader's outbox for the custom URL, the MQTT broker or the cloud.",
                        "gauge", {"reader"}, {}};
  for (const auto& inst : reader_running()) outbox.samples.push_back({{inst->name}, double(tap_outbox_depth(*inst))});
  std::string body = metrics_render({connected, outbox});
  std::string headers = content_type_headers(s.config, std::nullopt);
  // The separator goes in only after existing headers: a leading blank line would end the header
  // block early.
  if (!headers.empty()) headers += "\r\n";
  headers += "Content-Type: text/plain; version=0.0.4; charset=utf-8";
  return http_response_build(200, headers, std::string_view(body), response) == 0 ? 0 : declined;
}
