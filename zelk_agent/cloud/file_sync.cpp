// Files the cloud holds for a reader: compare with the stored digest, download, verify, queue.
#include <mutex>

#include "cloud/cloud.h"
#include "cloud/cloud_link.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/sha256.h"
#include "host/text.h"
#include "reader/sync_files.h"

// Fetches one file and appends it to out only if its SHA-256 matches the entry. With a state_name
// the digest is stored too; with null the caller is left to keep track of it.
bool download_cloud_file(reader_instance& inst, const std::string& url_key, http_conn& conn,
                         const cloud_file_entry& entry, text_buffer& out, const std::string* state_name) {
  // The heartbeat parser leaves empty slots for unusable list elements, and those end here.
  if (!entry.name || !entry.sha256) return false;
  std::string file_url;
  std::optional<std::string> session;
  {
    // Endpoint and session are copied under the lock, so the mutex is not held during the
    // transfer.
    cloud_link& link = cloud_link_of(inst);
    std::lock_guard<std::mutex> guard(link.mutex);
    file_url = link.file_url;
    session = link.session_token;
  }
  std::string url = cut(file_url + "/" + url_key + "/" + *entry.name, cloud_url_max);
  std::string headers = user_agent_header();
  if (session) headers += "X-SESSION:" + *session + "\r\n";
  agent_log("Requesting file from server \"%s\"", url.c_str());
  std::string user = cloud_setting("FilesAuthUser"), password = cloud_setting("FilesAuthPwd");
  http_response response;
  int result = http_client_request(conn, http_get, url, headers.c_str(), user.c_str(), password.c_str(), nullptr, 0,
                                   response);
  bool ok = false;
  if (result == 0) {
    agent_log("Status = %d", response.status);
    if (response.status == 200) {
      std::string digest = sha256_hex(response.body_view(), true);
      // Hex digits may differ in case between the cloud and sha256_hex.
      if (!equals_nocase(digest, *entry.sha256)) {
        agent_log("File hash invalid");
      } else {
        ok = true;
        if (state_name) {
          // A digest that cannot be stored fails the download, while the result of the timestamp
          // write is ignored.
          ok = state_write_string(*state_name, *entry.name, "hash", digest);
          if (ok && entry.modified) state_write_string(*state_name, *entry.name, "timestamp", *entry.modified);
        }
        if (ok) ok = out.append(response.body_view()) == 0;
      }
    }
  } else {
    agent_log("File request failed (%d)", result);
  }
  if (!ok) agent_log("File download failed");
  return ok;
}

// False covers three cases: the cloud does not list the file, the stored copy is current, or the
// download failed.
bool check_and_download_file(reader_instance& inst, const std::string& url_key, const std::string& state_name,
                             http_conn& conn, const std::string& file_name, const cloud_file_list& files,
                             exchange_flags flags, bool store_digest, text_buffer& out, size_t* index) {
  // The position is kept, not just the entry, because the caller uses it to find the digest and
  // timestamp again.
  size_t i = 0;
  for (; i < files.size(); ++i)
    if (files[i].name && equals_nocase(*files[i].name, file_name)) break;
  if (i == files.size()) return false;
  const cloud_file_entry& entry = files[i];

  if (!(flags & flag_sync_always)) {
    // 65 leaves room for the 64 hex digits of a SHA-256 and a terminator.
    std::string stored_hash = state_read_string(state_name, file_name, "hash", "", 65);
    bool out_of_date = false;
    // In timestamp mode a changed mark is enough: stored "T1" against "T2" downloads the file even
    // if the digests agree. With equal marks the digest still decides.
    if (entry.modified && (flags & flag_sync_timestamp)) {
      std::string stored_mark = state_read_string(state_name, file_name, "timestamp", "", 64);
      out_of_date = stored_mark != *entry.modified;
    }
    if (!out_of_date && equals_nocase(stored_hash, entry.sha256.value_or(""))) return false;
  }
  agent_log("Downloading new file");
  if (!download_cloud_file(inst, url_key, conn, entry, out, store_digest ? &state_name : nullptr)) return false;
  if (index) *index = i;
  return true;
}

void sync_reader_files(reader_instance& inst, const std::string& serial, http_conn& conn,
                       const cloud_file_list& files, exchange_flags& flags) {
  if (!inst.sync_files) return;
  sync_file_list& list = *inst.sync_files;
  // Read before the loop, because a new config.txt overwrites this key; the old name is needed for
  // the comparison at the end.
  const std::string previous_map = state_read_string(serial, "ZELK", "KBMapFile", "", sync_name_max + 1);
  if (!previous_map.empty()) sync_files_add(list, previous_map, sync_to_reader);

  bool reboot_due = false, config_taken = false;
  sync_entry entry;
  for (size_t position = 0; sync_files_entry_at(list, position, entry); ++position) {
    if (!(entry.flags & sync_to_reader)) continue;
    if (entry.flags & sync_pending) {
      agent_log("File \"%s\" is already pending ZELK update", entry.name.c_str());
      continue;
    }
    agent_log("Checking \"%s\" for updates", entry.name.c_str());
    text_buffer content;
    size_t index = 0;
    // store_digest is false: at this point the file is only queued, so its digest and timestamp
    // travel in the write request instead.
    if (!check_and_download_file(inst, serial, serial, conn, entry.name, files, flags, false, content, &index))
      continue;
    agent_log("Scheduling ZELK file update of \"%s\"", entry.name.c_str());
    // Marked before the push, so the mark already exists when the request becomes visible to the
    // reader task. A failed push takes it back, otherwise later syncs would skip the file as
    // pending.
    sync_files_set_pending(list, entry.name);
    if (entry.name == "config.txt") {
      auto map = tagged_text_get(content.data.data(), content.size(), "!ZELKConfig", "KBMap");
      size_t at = map ? map->find('@') : std::string::npos;
      if (at != std::string::npos)
        state_write_string(serial, "ZELK", "KBMapFile", cut(map->substr(at + 1), sync_name_max));
      else if (state_name_usable(serial))
        ini_write(state_file_path(serial), "ZELK", "KBMapFile", std::nullopt);
      config_taken = true;
    }
    reader_write_file_request request{entry.name, files[index].sha256, files[index].modified,
                                      std::vector<uint8_t>(content.data.begin(), content.data.end())};
    if (!reader_request_push(inst, std::move(request))) {
      agent_log("Failed to schedule file update");
      sync_files_clear_pending(list, entry.name);
      continue;
    }
    // Reached only by files that were queued, so a failed download or push does not ask for a
    // reboot.
    if (entry.flags & sync_reboot) reboot_due = true;
  }
  // One request after the loop, however many files need it.
  if (reboot_due) {
    agent_log("Scheduling ZELK reboot");
    reader_request_push(inst, reader_reboot_request{});
  }
  if (config_taken) {
    std::string now_map = state_read_string(serial, "ZELK", "KBMapFile", "", sync_name_max + 1);
    // Going from "de.map" to "fr.map", or to no map, takes "de.map" off the list; a change of case
    // alone does not.
    if (!previous_map.empty() && !equals_nocase(now_map, previous_map)) sync_files_remove(list, previous_map);
  }
}
