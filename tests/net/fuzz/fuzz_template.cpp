// template_expand on arbitrary templates: never reads outside the text, output bounded by the values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const template_table table = {{{"payload", "PAYLOAD"},
                                 {"tagtype", "T"},
                                 {"serial", "S"},
                                 {"hwserial", std::nullopt},
                                 {"time", "12:00"},
                                 {"reader", "R"},
                                 {"a", "A"},
                                 {"b", std::nullopt},
                                 {"c", "C"},
                                 {"d", "D"},
                                 {"e", "E"}}};
  std::string out = template_expand(text, table);
  // Each input character yields at most the longest value.
  if (out.size() > size * 7) std::abort();
  return 0;
}
