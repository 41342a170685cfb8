// Static files of the web UI.
#include <filesystem>

#include "platform/fs.h"
#include "web/server_internal.h"

namespace {
struct content_type {
  const char* extension;
  const char* header;
};
constexpr content_type content_types[] = {
    {".html", "Content-Type: text/html"},
    {".htm", "Content-Type: text/html"},
    {".txt", "Content-Type: text/plain"},
    {".css", "Content-Type: text/css"},
    {".xml", "Content-Type: application/xml"},
    {".json", "Content-Type: application/json"},
    {".js", "Content-Type: application/javascript"},
    {".gif", "Content-Type: image/gif"},
    {".jpg", "Content-Type: image/jpg"},
    {".jpeg", "Content-Type: image/jpg"},
    {".png", "Content-Type: image/png"},
    {".svg", "Content-Type: image/svg+xml"},
};
}  // namespace

// Without an extension the configured headers come back alone. Otherwise one Content-Type line is
// joined on with CRLF, and the block never gains a trailing CRLF.
std::string content_type_headers(const http_server_config& config, const std::optional<std::string>& extension) {
  std::string block = config.response_headers;
  if (!extension) return block;
  if (!block.empty()) block += "\r\n";
  for (const auto& row : content_types) {
    if (equals_nocase(row.extension, *extension)) return block + row.header;
  }
  return block + "Content-Type: application/octet-stream";
}

// Returns 0 once response holds the 200 answer and 1 for every refusal or failure, without telling
// the caller which.
int serve_static_file(const http_server_config& config, const http_request& request, text_buffer& response) {
  if (!config.document_root) return 1;
  std::string path = request.path;
  if (path.empty() || path[0] != '/') return 1;
  if (path == "/") path = "/index.html";
  // A plain substring test, so a harmless name such as "/a..b.js" is refused too.
  if (path.find("..") != std::string::npos || path.find("//") != std::string::npos) return 1;
  // Backslashes and NUL bytes have no business in a file name served here.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return 1;
  std::string rest = path.substr(1);
  const std::string& root = *config.document_root;
  // Counts root, one slash and the rest: a root of 200 characters leaves at most 58 for rest.
  if (root.size() + 1 + rest.size() > 259) return 1;
  std::error_code ec;
  namespace fs = std::filesystem;
  // Symbolic links must not lead out of the folder.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return 1;
  // canonical needs an existing path, so a missing file ends here with 1.
  fs::path real_file = fs::canonical(fs::path(root) / rest, ec);
  if (ec) return 1;
  // The closing slash makes the prefix test stop at a folder boundary: "/srv/www" must not match
  // "/srv/www2/x".
  std::string root_text = real_root.string() + "/";
  if (real_file.string().compare(0, root_text.size(), root_text) != 0) return 1;
  if (!fs::is_regular_file(real_file, ec)) return 1;
  std::string content;
  if (!file_read_all(real_file.string(), content) || content.empty()) return 1;
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot counts only after the last slash: "/v1.2/readme" has its dot at 3 and slash at 5, so it
  // becomes ".bin" and is sent as octet-stream.
  std::string extension = dot != std::string::npos && dot > slash ? path.substr(dot) : ".bin";
  return http_response_build(200, content_type_headers(config, extension), std::string_view(content), response) == 0
             ? 0
             : 1;
}
