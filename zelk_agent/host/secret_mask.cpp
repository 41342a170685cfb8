#include "host/secret_mask.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/protected_settings.h"
#include "host/settings.h"
#include "host/text.h"
#include "platform/fs.h"

namespace {
// Shorter values are too common to find by value (a "1" would mask every digit).
constexpr size_t known_value_min = 4;

constexpr std::string_view secret_query_names[] = {"key", "apikey", "api_key", "token", "access_token", "secret",
                                                   "password", "pwd", "sig", "signature", "auth"};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool ends_url_part(char c) { return std::string_view("/?#\"\' <>\t").find(c) != std::string_view::npos; }

// "scheme://user:password@host" keeps its scheme and host; what stands before the "@" becomes "***".
std::string mask_url_user(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t mark = text.find("://", pos);
    if (mark == std::string_view::npos) break;
    if (mark == 0 || !is_scheme_char(text[mark - 1])) {
      out.append(text.substr(pos, mark + 3 - pos));
      pos = mark + 3;
      continue;
    }
    size_t start = mark + 3;
    size_t end = start;
    while (end < text.size() && !ends_url_part(text[end])) ++end;
    size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out += secret_text_mask;
      out.append(text.substr(start + at, end - start - at));
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool secret_query_name(std::string_view name) {
  for (std::string_view s : secret_query_names)
    if (equals_nocase(name, s)) return true;
  return false;
}

// "?apikey=abc&x=1" becomes "?apikey=***&x=1": a parameter starts after "?" or "&".
std::string mask_query_values(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t mark = text.find_first_of("?&", pos);
    if (mark == std::string_view::npos) break;
    size_t name_start = mark + 1;
    size_t eq = name_start;
    while (eq < text.size() && text[eq] != '=' && text[eq] != '&' && !ends_url_part(text[eq])) ++eq;
    out.append(text.substr(pos, name_start - pos));
    pos = name_start;
    if (eq >= text.size() || text[eq] != '=' || !secret_query_name(text.substr(name_start, eq - name_start))) continue;
    size_t end = eq + 1;
    while (end < text.size() && text[end] != '&' && !ends_url_part(text[end])) ++end;
    out.append(text.substr(name_start, eq + 1 - name_start));
    if (end > eq + 1) out += secret_text_mask;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

struct known_secrets {
  std::vector<std::string> values;         // longest first
  std::vector<std::string> header_sections;
};

void add_value(std::vector<std::string>& values, std::string_view v) {
  std::string value = trim_blanks(v);
  if (value.size() >= known_value_min) values.push_back(value);
}

// "user:pass@host" with or without a scheme: both the pair and the password alone.
void add_user_info(std::vector<std::string>& values, std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = start;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return;
  std::string_view user_info = url.substr(start, at);
  add_value(values, user_info);
  if (size_t colon = user_info.find(':'); colon != std::string_view::npos) add_value(values, user_info.substr(colon + 1));
}

known_secrets read_known_secrets() {
  known_secrets k;
  for (const std::string& section : settings_sections()) {
    for (const auto& [key, value] : settings_section_entries(section)) {
      if (equals_nocase(key, "TapUrlHeaders") && !trim_blanks(value).empty()) k.header_sections.push_back(trim_blanks(value));
      if (setting_is_secret(key)) add_value(k.values, value);
    }
  }
  for (const std::string& section : k.header_sections) {
    for (const auto& [key, value] : settings_section_entries(section)) {
      add_value(k.values, value);
      // "Bearer abc..." may be logged without its scheme word.
      if (size_t blank = trim_blanks(value).rfind(' '); blank != std::string::npos)
        add_value(k.values, trim_blanks(value).substr(blank + 1));
    }
  }
  add_user_info(k.values, settings_read_string("Net", "Proxy", "", 1024));
  std::sort(k.values.begin(), k.values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  k.values.erase(std::unique(k.values.begin(), k.values.end()), k.values.end());
  return k;
}

// Read again only when the settings file changed: the log asks for every line.
std::mutex cache_mutex;
file_stamp cache_stamp;
bool cache_valid = false;
known_secrets cache;

known_secrets current_secrets() {
  file_stamp stamp;
  bool have_stamp = file_stamp_get(settings_file_path(), stamp);
  {
    std::lock_guard guard(cache_mutex);
    if (cache_valid && have_stamp && stamp == cache_stamp) return cache;
  }
  known_secrets fresh = have_stamp ? read_known_secrets() : known_secrets{};
  std::lock_guard guard(cache_mutex);
  cache = fresh;
  cache_stamp = stamp;
  cache_valid = have_stamp;
  return fresh;
}

std::string replace_all(std::string text, const std::string& what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}
}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out = mask_query_values(mask_url_user(text));
  for (const std::string& value : current_secrets().values) out = replace_all(std::move(out), value, secret_text_mask);
  return out;
}

bool section_holds_secrets(std::string_view section) {
  std::string s = trim_blanks(section);
  for (const std::string& name : current_secrets().header_sections)
    if (equals_nocase(name, s)) return true;
  return false;
}

std::string mask_setting_value(std::string_view section, std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  if (setting_is_secret(key) || section_holds_secrets(section)) return secret_value_mask;
  return mask_secrets(value);
}

bool setting_value_is_masked_copy(std::string_view section, std::string_view key, std::string_view sent,
                                  std::string_view stored) {
  if (sent == stored || stored.empty()) return false;
  return mask_setting_value(section, key, stored) == sent;
}
