// url_parse and the request text built from its result, on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  http_url url;
  int rc = url_parse(text, url);
  if (rc != 0 && rc != 100) std::abort();
  if (rc != 0) return 0;
  if (!url.full || *url.full != text || !url.scheme || !url.host) std::abort();
  // Nothing of the fragment may reach the request line.
  std::string request;
  if (http_request_format(http_post, url, nullptr, nullptr, nullptr, "b", 1, request) != 0) std::abort();
  size_t eol = request.find("\r\n");
  if (eol == std::string::npos || request.compare(0, 6, "POST /") != 0) std::abort();
  if (url.fragment && !url.fragment->empty() && request.find('#') < eol) std::abort();
  return 0;
}
