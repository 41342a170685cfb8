// Request text: collecting the bytes of a request, parsing it, and formatting answers.
#include <algorithm>

#include "host/clock.h"
#include "platform/socket.h"
#include "web/server_internal.h"

namespace {
// Atomic, so the limit can be changed while another thread is reading a request.
std::atomic<uint32_t> request_time_limit_ms_{30000};

struct status_reason {
  int code;
  const char* reason;
};
constexpr status_reason status_table[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permantely"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gond"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "Url Too Long"},
    {415, "Unsupported Method"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};

// Value of one hexadecimal digit, or -1 for other characters, which tells url_decode where to stop
// reading.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

uint32_t http_request_time_limit() { return request_time_limit_ms_.load(); }
void http_set_request_time_limit(uint32_t ms) { request_time_limit_ms_ = ms; }

// Works in two phases: until the blank line turns up, pieces are collected and searched; once
// header_end_ is set, a further piece only counts towards total_needed_ and the head is not looked
// at again.
int http_request_reader::feed(const void* data, size_t size) {
  size_t old_size = raw.size();
  if (raw.append(data, size) != 0) return http_out_of_memory;
  if (header_end_ != std::string::npos) return raw.size() >= total_needed_ ? http_ok : http_in_progress;
  // The blank line may be split between two pieces, so the search steps back three bytes: with 40
  // old bytes ending in CR LF CR, it starts at 37 and finds the end when the last LF arrives.
  size_t from = old_size >= 3 ? old_size - 3 : 0;
  size_t blank = raw.data.find("\r\n\r\n", from);
  if (blank == std::string::npos) return raw.size() > http_request_max_bytes ? http_too_large : http_in_progress;
  std::string_view text = raw.data;
  size_t first_eol = text.find("\r\n");
  std::string_view first_line = text.substr(0, first_eol);
  // Refused at once when the version is missing from the first line but appears further down. When
  // it appears nowhere, the request goes on and http_request_parse turns it down.
  if (first_line.find("HTTP/1.1") == std::string_view::npos && text.find("HTTP/1.1") != std::string_view::npos)
    return http_bad_framing;
  header_end_ = blank + 4;
  // The header lines sit between the request line and the blank line.
  std::string_view block = first_eol < blank ? text.substr(first_eol + 2, blank - first_eol - 2) : "";
  uint64_t length = 0;
  if (auto value = http_header_get(block, "Content-length")) length = parse_uint_text(*value);
  // The header size is tested first, so the subtraction cannot wrap, and a huge declared length is
  // refused without ever being added to header_end_.
  if (header_end_ > http_request_max_bytes || length > http_request_max_bytes - header_end_) return http_too_large;
  total_needed_ = std::max<size_t>(header_end_ + size_t(length), raw.size());
  return raw.size() >= total_needed_ ? http_ok : http_in_progress;
}

// With a 120-byte head, a declared length of 500 and 300 bytes collected, total_needed_ is 620 and
// the answer is 320. Once the request is complete it is 0.
size_t http_request_reader::wanted() const {
  if (header_end_ == std::string::npos) return recv_chunk;
  return total_needed_ > raw.size() ? total_needed_ - raw.size() : 0;
}

// Feeds a reader until it reports something other than http_in_progress. On http_receive_failed
// out is left untouched; with the other results, errors included, it receives the bytes collected
// so far.
int http_request_read(int fd, uint32_t recv_timeout_ms, text_buffer& out) {
  http_request_reader reader;
  char chunk[recv_chunk];
  uint64_t start = tick_ms();
  // Read once per request, so a changed limit applies from the next request on.
  uint64_t deadline = start + http_request_time_limit();
  int code = http_in_progress;
  while (code == http_in_progress) {
    uint64_t now = tick_ms();
    // The shorter head limit applies until the blank line has been seen, then the limit for the
    // whole request. Both count from start, so trickling bytes do not extend them.
    uint64_t limit = reader.head_complete() ? deadline : std::min(deadline, start + http_head_time_limit_ms);
    if (now >= limit) return http_receive_failed;
    // A recv_timeout_ms of 0 means waiting for all the time left. Otherwise the smaller value
    // wins: at 4800 ms without a complete head, a timeout of 500 is cut to 200.
    uint32_t wait = uint32_t(std::min<uint64_t>(limit - now, recv_timeout_ms ? recv_timeout_ms : limit - now));
    size_t want = std::min(sizeof chunk, reader.wanted());
    long n = tcp_recv_timeout(fd, chunk, want ? want : 1, wait);
    if (n <= 0) return http_receive_failed;
    code = reader.feed(chunk, size_t(n));
  }
  out = std::move(reader.raw);
  return code;
}

// The result has no trailing CRLF, as http_response_build adds one after the header block.
std::string default_headers(const http_server_config& config) {
  std::string block = config.response_headers;
  if (!block.empty()) block += "\r\n";
  return block + "Content-Type: text/plain";
}

// Returns a string literal, so the pointer stays valid and must not be freed. A code without a
// row, such as 502, gives "Unknown".
const char* http_status_reason(int status) {
  for (const auto& row : status_table)
    if (row.code == status) return row.reason;
  return "Unknown";
}

// Appends to response rather than replacing it. No body means no Content-Length line, which an
// endless stream needs, while an empty body is announced with length 0. If appending the body
// fails, the head is already in response.
int http_response_build(int status, const std::optional<std::string>& headers,
                        const std::optional<std::string_view>& body, text_buffer& response) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + http_status_reason(status) + "\r\n";
  // An empty block adds no line: a lone CRLF would end the header early.
  if (headers && !headers->empty()) head += *headers + "\r\n";
  if (body) head += "Content-Length:" + std::to_string(body->size()) + "\r\n";
  head += "\r\n";
  if (response.append(head) != 0) return http_out_of_memory;
  if (body && response.append(body->data(), body->size()) != 0) return http_out_of_memory;
  return 0;
}

// Decodes into a second string, which never grows longer than the input. A "+" is not turned into
// a space, and "%00" yields a zero byte inside the text.
void url_decode(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" with fewer than two characters after it stays as it is.
    if (c == '%' && text.size() - i >= 3) {
      if (text[i + 1] == '%') {
        out += '%';  // "%%": one literal "%", decoding goes on at the second one
        continue;
      }
      // Reading stops at the first non-hexadecimal character: "%4G" is 0x04, "%G1" is 0x00.
      int value = 0;
      for (size_t k = 1; k <= 2; ++k) {
        int h = hex_value(text[i + k]);
        if (h < 0) break;
        value = value * 16 + h;
      }
      out += char(value);
      // Together with the loop's own step this passes all three characters, even when the second
      // was no digit: "%4Gx" gives 0x04 and then "x".
      i += 2;
      continue;
    }
    out += c;
  }
  text = std::move(out);
}

// The first parameter with a matching name wins, without regard to case. A name without "=" gives
// an empty string, and "a=b=c" gives "b=c". Nothing is decoded here, as http_request_parse has
// already done that.
std::optional<std::string> url_query_get(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      if (equals_nocase(param, name)) return std::string();
    } else if (equals_nocase(param.substr(0, eq), name)) {
      return std::string(param.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A "*" accepts the rest of the path, even an empty one, and whatever follows it in the pattern is
// ignored. Without a "*" both must end together.
bool route_matches(std::string_view pattern, std::string_view path) {
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    if (pattern[i] == '*') return true;
    if (i == path.size()) return pattern.substr(i) == "/*";
    if (pattern[i] != path[i]) return false;
  }
  return i == path.size();
}

// Expects the whole request in raw. Fields are filled as parsing proceeds, so after an error the
// method may be set already and the request must not be used.
int http_request_parse(http_request& request) {
  std::string_view data = request.raw.data;
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return http_bad_request_line;
  std::string_view line = data.substr(0, eol);
  std::string_view words[3];
  size_t count = 0;
  // Runs of spaces count as one separator, and words after the third are ignored.
  for (size_t pos = 0; pos < line.size() && count < 3;) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    words[count++] = line.substr(pos, end - pos);
    pos = end;
  }
  if (count < 1) return http_bad_request_line;
  if (equals_nocase(words[0], "GET")) {
    request.method = http_get;
  } else if (equals_nocase(words[0], "POST")) {
    request.method = http_post;
  } else if (equals_nocase(words[0], "HEAD")) {
    request.method = http_head;
  } else {
    return http_bad_request_line;
  }
  if (count < 3 || !equals_nocase(words[2], "HTTP/1.1")) return http_bad_request_line;
  std::string_view target = words[1];
  // Starting after the request line keeps blank at eol + 2 or later, so the length computed below
  // cannot wrap.
  size_t blank = data.find("\r\n\r\n", eol + 2);
  if (blank == std::string_view::npos) return http_bad_request_line;
  request.headers = std::string(data.substr(eol + 2, blank - eol - 2));
  request.body = std::string(data.substr(blank + 4));
  // The target is split before it is decoded, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" gives path "/a?b" and query "x=1". A bare "?" at the end gives a query that is
  // present but empty.
  size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  url_decode(request.path);
  if (question != std::string_view::npos) {
    request.query = std::string(target.substr(question + 1));
    url_decode(*request.query);
  }
  return http_ok;
}
