#include "host/ini.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "host/clock.h"
#include "host/log.h"
#include "host/text.h"
#include "platform/fs.h"

namespace {

// One physical line; unknown lines (comments, blanks, junk) are kept as they are on rewrite.
struct ini_line {
  enum kind_t { other, section, entry } kind = other;
  std::string raw;
  std::string name;   // section name or key
  std::string value;  // entry value, trimmed
};

struct ini_doc {
  std::vector<ini_line> lines;
};

ini_doc parse(const std::string& text) {
  ini_doc doc;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string raw = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    ini_line line;
    line.raw = raw;
    std::string t = trim_blanks(raw);
    if (!t.empty() && t[0] == '[') {
      size_t close = t.find(']');
      if (close != std::string::npos) {
        line.kind = ini_line::section;
        line.name = trim_blanks(t.substr(1, close - 1));
      }
    } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
      size_t eq = t.find('=');
      if (eq != std::string::npos) {
        line.kind = ini_line::entry;
        line.name = trim_blanks(t.substr(0, eq));
        line.value = trim_blanks(t.substr(eq + 1));
        if (line.name.empty()) line.kind = ini_line::other;
      }
    }
    doc.lines.push_back(std::move(line));
  }
  return doc;
}

std::string render(const ini_doc& doc) {
  std::string out;
  for (const auto& l : doc.lines) {
    out += l.raw;
    out += '\n';
  }
  return out;
}

// Parsed files served from memory while the file on disk is unchanged.
struct cached_doc {
  file_stamp stamp;
  int64_t cached_at_ns = 0;  // file clock when the file was read
  uint64_t read_tick = 0;    // monotonic ms of that read
  std::string text;          // what was read, to tell a rewrite with an identical stamp
  bool settled = false;      // no write can hide behind the stamp any more: trusted while it stays
  std::shared_ptr<const ini_doc> doc;
};
std::mutex cache_mutex;
std::unordered_map<std::string, cached_doc> cache;
constexpr size_t cache_limit = 64;

// A file changed within this long of being read may be rewritten again inside one timestamp tick
// (coarse or 1-2 s file system clocks) with an identical stamp, so such a cached copy is not trusted.
constexpr int64_t racy_window_ns = 2'000'000'000;

std::atomic<ini_stamp_reader> stamp_reader{nullptr};
std::atomic<ini_tick_source> tick_source{nullptr};
std::atomic<uint64_t> file_reads{0};

uint64_t now_tick() {
  ini_tick_source source = tick_source.load();
  return source ? source() : tick_ms();
}

bool stamp_of(const std::string& path, file_stamp& out) {
  ini_stamp_reader reader = stamp_reader.load();
  return reader ? reader(path, out) : file_stamp_get(path, out);
}

// A copy whose stamp matches can still hide a rewrite made within one timestamp tick of its read.
// It is settled when the file's times lie well before the read, or, when the wall clock cannot tell
// (it was set back, so file times lie ahead), once a read made a window later still finds the same
// text: a write after that gets another stamp. Either way the decision rests on the file's identity
// and content, never on its times merely being in the past.
bool cache_settled(const cached_doc& entry) {
  if (entry.settled) return true;
  int64_t changed = std::max(entry.stamp.mtime_ns, entry.stamp.ctime_ns);
  return changed < entry.cached_at_ns - racy_window_ns;
}

// Writes are serialised in the process; the folder lock serialises them with other processes.
std::mutex write_mutex;

std::shared_ptr<const ini_doc> load_checked(const std::string& path) {
  file_stamp stamp;
  if (!stamp_of(path, stamp)) return nullptr;
  const uint64_t tick = now_tick();
  std::shared_ptr<const ini_doc> known;
  std::string known_text;
  bool verifying = false;
  {
    // Only files are cached, and the stamp holds the file's identity: a settled hit needs no further look.
    std::lock_guard<std::mutex> lock(cache_mutex);
    auto it = cache.find(path);
    if (it != cache.end() && it->second.stamp == stamp) {
      if (cache_settled(it->second)) {
        it->second.settled = true;
        return it->second.doc;
      }
      known = it->second.doc;
      known_text = it->second.text;
      verifying = tick >= it->second.read_tick + uint64_t(racy_window_ns / 1'000'000);
    }
  }
  if (is_directory(path)) return nullptr;
  int64_t read_at = file_time_now_ns();
  std::string text;
  file_reads.fetch_add(1, std::memory_order_relaxed);
  if (!file_read_all(path, text)) return nullptr;
  file_stamp after;
  const bool same = known && text == known_text;
  auto doc = same ? known : std::make_shared<const ini_doc>(parse(text));
  // Only cache when the file did not change while it was read.
  if (stamp_of(path, after) && after == stamp) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    auto it = cache.find(path);
    if (same && it != cache.end() && it->second.doc == known) {
      // Unchanged: the first read's time stands, and a read a window after it settles the copy.
      it->second.settled = it->second.settled || verifying;
    } else {
      if (cache.size() >= cache_limit) cache.clear();
      cache[path] = cached_doc{stamp, read_at, tick, std::move(text), false, doc};
    }
  }
  return doc;
}

// Files already looked at in this thread's read scope (nullptr: a missing file). The list belongs to the
// outermost scope object; the thread only points at it, since thread-local objects with destructors crash
// at thread exit in the Windows runtime.
using scope_docs = std::vector<std::pair<std::string, std::shared_ptr<const ini_doc>>>;
thread_local uint64_t read_scope_id = 0;  // 0: no scope
thread_local uint64_t read_scope_count = 0;
thread_local scope_docs* read_scope_docs = nullptr;

std::shared_ptr<const ini_doc> load(const std::string& path) {
  if (!read_scope_docs) return load_checked(path);
  for (const auto& [seen, doc] : *read_scope_docs)
    if (seen == path) return doc;
  auto doc = load_checked(path);
  read_scope_docs->emplace_back(path, doc);
  return doc;
}

void read_scope_forget(const std::string& path) {
  if (!read_scope_docs) return;
  for (auto it = read_scope_docs->begin(); it != read_scope_docs->end(); ++it) {
    if (it->first == path) {
      read_scope_docs->erase(it);
      return;
    }
  }
}

std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void apply(ini_doc& doc, const ini_change& change) {
  // Locate the section (first match) and the key inside it.
  long section_at = -1, key_at = -1, last_entry = -1;
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    const auto& l = doc.lines[i];
    if (l.kind == ini_line::section) {
      if (section_at >= 0) break;
      if (equals_nocase(l.name, change.section)) {
        section_at = long(i);
        last_entry = long(i);
      }
    } else if (section_at >= 0 && l.kind == ini_line::entry) {
      last_entry = long(i);
      if (key_at < 0 && equals_nocase(l.name, change.key)) key_at = long(i);
    }
  }
  if (!change.value) {
    if (key_at >= 0) doc.lines.erase(doc.lines.begin() + key_at);
    return;
  }
  ini_line entry;
  entry.kind = ini_line::entry;
  entry.name = change.key;
  entry.value = trim_blanks(*change.value);
  entry.raw = change.key + "=" + entry.value;
  if (key_at >= 0) {
    entry.name = doc.lines[size_t(key_at)].name;  // keep the key's spelling as it stands
    entry.raw = entry.name + "=" + entry.value;
    doc.lines[size_t(key_at)] = entry;
  } else if (section_at >= 0) {
    doc.lines.insert(doc.lines.begin() + last_entry + 1, entry);
  } else {
    ini_line header;
    header.kind = ini_line::section;
    header.name = change.section;
    header.raw = "[" + change.section + "]";
    doc.lines.push_back(header);
    doc.lines.push_back(entry);
  }
}

bool holds_line_break(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// A CR or LF would end the line early and could add keys or sections; a NUL would cut it.
bool change_usable(const std::string& path, const std::string& section, const std::string& key,
                   const std::optional<std::string>& value) {
  if (!holds_line_break(section) && !holds_line_break(key) && !(value && holds_line_break(*value))) return true;
  agent_log("Settings write refused: [%s] %s in %s holds a line break or NUL", log_excerpt(section, 64).c_str(),
            log_excerpt(key, 64).c_str(), path.c_str());
  return false;
}

bool modify(const std::string& path, const std::function<void(ini_doc&)>& change) {
  if (is_directory(path)) return false;
  std::lock_guard<std::mutex> guard(write_mutex);
  const std::string folder = folder_of(path);
  if (!is_directory(folder)) return false;
  file_lock folder_lock(folder);
  if (!folder_lock.locked()) {
    // Writing without the lock would lose another process's change made at the same moment.
    agent_log("Settings write failed: the folder of %s stayed locked", path.c_str());
    return false;
  }
  ini_doc doc;
  std::string text;
  if (file_read_all(path, text)) doc = parse(text);
  change(doc);
  bool ok = file_write_atomic(path, render(doc));
  read_scope_forget(path);  // reads after a write see it
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache.erase(path);
  return ok;
}

// Like the Windows profile functions: one pair of double quotes around a value is not part of it.
std::string unquoted(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

ini_read_scope::ini_read_scope() {
  if (read_scope_id) return;  // the outermost scope decides
  read_scope_id = ++read_scope_count;
  read_scope_docs = new scope_docs();
  owner_ = true;
}

ini_read_scope::~ini_read_scope() {
  if (!owner_) return;
  delete read_scope_docs;
  read_scope_docs = nullptr;
  read_scope_id = 0;
}

uint64_t ini_read_scope::current() { return read_scope_id; }

std::optional<std::string> ini_read(const std::string& path, const std::string& section, const std::string& key,
                                    bool* file_found) {
  auto doc = load(path);
  if (file_found) *file_found = doc != nullptr;
  if (!doc) return std::nullopt;
  bool in_section = false;
  for (const auto& l : doc->lines) {
    if (l.kind == ini_line::section) {
      if (in_section) return std::nullopt;
      in_section = equals_nocase(l.name, section);
    } else if (in_section && l.kind == ini_line::entry && equals_nocase(l.name, key)) {
      return unquoted(l.value);
    }
  }
  return std::nullopt;
}

bool ini_write(const std::string& path, const std::string& section, const std::string& key,
               const std::optional<std::string>& value) {
  return ini_write_many(path, {ini_change{section, key, value}});
}

bool ini_write_many(const std::string& path, const std::vector<ini_change>& changes) {
  for (const auto& c : changes)
    if (!change_usable(path, c.section, c.key, c.value)) return false;
  return modify(path, [&](ini_doc& doc) {
    for (const auto& c : changes) apply(doc, c);
  });
}

bool ini_delete_section(const std::string& path, const std::string& section) {
  if (!change_usable(path, section, "", std::nullopt)) return false;
  return modify(path, [&](ini_doc& doc) {
    std::vector<ini_line> kept;
    bool dropping = false;
    for (auto& l : doc.lines) {
      if (l.kind == ini_line::section) dropping = equals_nocase(l.name, section);
      if (!dropping) kept.push_back(std::move(l));
    }
    doc.lines = std::move(kept);
  });
}

std::vector<std::string> ini_sections(const std::string& path) {
  std::vector<std::string> out;
  auto doc = load(path);
  if (!doc) return out;
  for (const auto& l : doc->lines) {
    if (l.kind != ini_line::section) continue;
    bool seen = false;
    for (const auto& s : out) seen = seen || equals_nocase(s, l.name);
    if (!seen) out.push_back(l.name);
  }
  return out;
}

ini_entries ini_section_entries(const std::string& path, const std::string& section) {
  ini_entries out;
  auto doc = load(path);
  if (!doc) return out;
  bool in_section = false, done = false;
  for (const auto& l : doc->lines) {
    if (l.kind == ini_line::section) {
      if (in_section) done = true;
      in_section = !done && equals_nocase(l.name, section);
    } else if (in_section && l.kind == ini_line::entry) {
      out.emplace_back(l.name, unquoted(l.value));
    }
  }
  return out;
}

std::vector<std::string> ini_keys(const std::string& path, const std::string& section) {
  std::vector<std::string> out;
  for (auto& e : ini_section_entries(path, section)) out.push_back(e.first);
  return out;
}

void ini_set_tick_source_for_tests(ini_tick_source source) {
  tick_source.store(source);
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache.clear();
}

uint64_t ini_file_reads() { return file_reads.load(std::memory_order_relaxed); }

void ini_set_stamp_reader_for_tests(ini_stamp_reader reader) {
  stamp_reader.store(reader);
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache.clear();
}

std::vector<std::pair<std::string, ini_entries>> ini_parse_text(const std::string& text) {
  std::vector<std::pair<std::string, ini_entries>> out;
  ini_doc doc = parse(text);
  for (const auto& l : doc.lines) {
    if (l.kind == ini_line::section) {
      out.emplace_back(l.name, ini_entries{});
    } else if (l.kind == ini_line::entry && !out.empty()) {
      out.back().second.emplace_back(l.name, l.value);
    }
  }
  return out;
}
