/*
 * Keeps the set of running readers and starts, stops, finds and describes them. reader_start
 * builds an instance, opens its port, launches its threads and only then enters it in the
 * registry; stopping goes the other way, taking it out under registry_lock and joining and freeing
 * after that lock is released. Instances are shared pointers, so one obtained from a lookup stays
 * valid memory even after it has been stopped. The request queue and reader_port_lock serve the
 * instance's threads. Suspension is a mark in the agent state, separate from whether an instance
 * is running.
 */
#include <algorithm>
#include <list>
#include <system_error>

#include "host/clock.h"
#include "host/hook.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "reader/reader.h"
#include "reader/reader_internal.h"
#include "reader/sync_files.h"

// ---- request queue ----

bool reader_request_queue::push(const reader_request& request) {
  // The copy is what gets moved from, so the caller's request is unchanged whether or not there is
  // room.
  reader_request copy = request;
  return push(std::move(copy));
}

bool reader_request_queue::push(reader_request&& request) {
  // Allocated before the mutex is taken, to keep the locked part short.
  auto copy = std::make_unique<reader_request>(std::move(request));
  std::lock_guard<std::mutex> guard(mutex_);
  // Used slots stand together at the front, because pop closes the gap. The first free slot is
  // therefore the end of the queue, and requests leave in the order they came.
  for (auto& slot : slots_)
    if (!slot) {
      slot = std::move(copy);
      return true;
    }
  request = std::move(*copy);  // full: the caller keeps its request
  return false;
}

bool reader_request_queue::pop(reader_request& out) {
  std::unique_ptr<reader_request> taken;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!slots_[0]) return false;
    taken = std::move(slots_[0]);
    // Moves each remaining entry one slot forward: A B C becomes B C and a free slot. A moved-from
    // unique_ptr is null, so the last slot ends up free without further work.
    std::move(slots_.begin() + 1, slots_.end(), slots_.begin());
  }
  // Done outside the mutex, since only this thread can reach the entry now.
  out = std::move(*taken);
  return true;
}

size_t reader_request_queue::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return bool(s); }));
}

void reader_request_queue::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& slot : slots_) slot.reset();
}

// Takes port_lock within wait_ms, or gives up early when the instance is stopping. The guard
// passed in must belong to the mutex and not own it yet, as unique_lock throws otherwise.
bool reader_port_lock(reader_instance& inst, std::unique_lock<std::recursive_timed_mutex>& lock, uint32_t wait_ms) {
  // A free port, or one this thread already holds, is granted at once, even with a wait of 0 or
  // while the instance is stopping.
  if (lock.try_lock()) return true;
  const uint64_t deadline = tick_ms() + wait_ms;
  for (;;) {
    if (inst.stop.stop_requested()) return false;
    uint64_t now = tick_ms();
    if (now >= deadline) return false;
    // Waits in slices of at most 50 ms so that a stop request is noticed soon: a wait of 1000 ms
    // takes about 20 rounds. The deadline is still ahead here, so the subtraction cannot wrap.
    if (lock.try_lock_for(std::chrono::milliseconds(std::min<uint64_t>(deadline - now, 50)))) return true;
  }
}

bool reader_request_push(reader_instance& inst, const reader_request& request) {
  if (!inst.requests.push(request)) return false;
  // The wake-up follows the push, so the task finds the request when it looks; a full queue wakes
  // nobody.
  inst.task_wake.set();
  return true;
}
bool reader_request_push(reader_instance& inst, reader_request&& request) {
  if (!inst.requests.push(std::move(request))) return false;
  inst.task_wake.set();
  return true;
}
bool reader_request_pop(reader_instance& inst, reader_request& out) { return inst.requests.pop(out); }

// ---- registry ----

namespace {

// Guards the list below. It is not recursive, so a thread holding it must use the functions ending
// in _locked and not the public lookups.
std::mutex registry_lock;
std::list<std::shared_ptr<reader_instance>> registry;  // newest first

hook<reader_cloud_task_fn> cloud_task_hook;
hook<reader_outbox_task_fn> outbox_task_hook;

constexpr const char* agent_state = "agent-state";

std::shared_ptr<reader_instance> find_locked(const std::string& name) {
  for (auto& inst : registry)
    if (equals_nocase(inst->name, name)) return inst;
  return nullptr;
}

bool same_port(const std::string& a, const std::string& b) {
  // Readers without a port must not count as sharing one.
  if (a.empty() || b.empty()) return false;
  return equals_nocase(a, b) || com_port_device_path(a) == com_port_device_path(b);
}

std::shared_ptr<reader_instance> find_port_locked(const std::string& port) {
  for (auto& inst : registry)
    if (same_port(inst->port_name, port)) return inst;
  return nullptr;
}

// Gives null when the sync list cannot be set up; the instance is not in the registry yet, so
// dropping it is enough.
std::shared_ptr<reader_instance> create_instance(const std::string& name) {
  auto inst = std::make_shared<reader_instance>();
  inst->name = name;
  inst->sync_files = std::make_shared<sync_file_list>();
  if (!sync_files_init(*inst->sync_files)) return nullptr;
  return inst;
}

// Threads must have ended.
void destroy_instance(reader_instance& inst) {
  std::unique_lock<std::recursive_timed_mutex> lock(inst.port_lock, std::defer_lock);
  // The wait is bounded so that a holder who does not let go cannot block shutdown for good. The
  // OSDP context and the port are touched only when the lock was obtained.
  bool locked = lock.try_lock_for(std::chrono::milliseconds(5000));
  if (locked) {
    reader_osdp_release(inst);
    com_port_close(inst.port);
  }
  if (inst.sync_files) sync_files_free(*inst.sync_files);
  inst.requests.clear();
  std::lock_guard<std::mutex> guard(inst.data_lock);
  inst.cloud.reset();  // the session with it
  inst.connected = false;
}

// Also works for an instance that was only partly started: threads that were not created are not
// joinable and are passed over. A thread cannot join itself, so the calling thread is skipped too.
void join_threads(reader_instance& inst) {
  inst.stop.request_stop();
  for (std::thread* t : {&inst.task_thread, &inst.cloud_thread, &inst.outbox_thread})
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
}

// Takes the shared pointer by value, which keeps the instance alive until the thread is done. The
// hook is read once here, so a cloud task set later does not reach instances already running.
void cloud_thread_body(std::shared_ptr<reader_instance> inst) {
  reader_cloud_task_fn fn = cloud_task_hook.get();
  if (fn) fn(*inst);
  else
    while (!inst->stop.stop_requested()) inst->stop_event.wait_ms(60000);
}

}  // namespace

// Returns a copy, so the caller can go through it without the lock; an instance in it may be
// stopped in the meantime.
std::vector<std::shared_ptr<reader_instance>> reader_running() {
  std::lock_guard<std::mutex> guard(registry_lock);
  return {registry.begin(), registry.end()};
}

// The function passed in must not call reader_find, reader_start or the snapshot calls, which
// would take the same lock again.
void reader_registry_lock_run(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> guard(registry_lock);
  fn();
}

void reader_set_cloud_task(reader_cloud_task_fn fn) { cloud_task_hook.set(std::move(fn)); }

// Read during reader_start; an instance started while it is unset has no outbox thread.
void reader_set_outbox_task(reader_outbox_task_fn fn) { outbox_task_hook.set(std::move(fn)); }

bool reader_is_suspended(const std::string& name) { return state_read_uint(agent_state, "Suspend", name, 0) != 0; }

bool reader_start(const std::string& name, bool resume) {
  if (name.empty()) return false;
  if (reader_is_suspended(name)) {
    if (!resume) {
      agent_log("Not starting suspnded ZELK instance \"%s\"", name.c_str());
      return false;
    }
    agent_log("Resuming \"%s\"", name.c_str());
    // Cleared before the start is attempted, so the reader counts as resumed even if starting
    // fails.
    state_write_uint(agent_state, "Suspend", name, 0);
  }

  // Held from the duplicate check to the insertion, so two simultaneous starts of one name cannot
  // both create an instance. A reader that is already running counts as success.
  std::unique_lock<std::mutex> lock(registry_lock);
  if (find_locked(name)) return true;

  agent_log("Start ZELK instance \"%s\"", name.c_str());
  // The record holds 63 characters; a longer name would address another settings section.
  if (name.size() > 63) {
    agent_log("Reader name longer than 63 characters: \"%s\"", name.c_str());
    agent_log("Failed to start instance");
    return false;
  }
  std::shared_ptr<reader_instance> inst = create_instance(name);
  if (!inst) {
    agent_log("Failed to create instance");
    agent_log("Failed to start instance");
    return false;
  }
  inst->baud_rate = settings_read_uint(name, "BaudRate", 115200);
  inst->port_name = settings_read_string(name, "Port", "", 64);

  bool ok = false;
  // Without a configured port no thread is created and the start fails below. A port that is
  // configured but cannot be opened is only logged, and the threads start anyway.
  if (!inst->port_name.empty()) {
    agent_log("Opening port \"%s\" at baud %ul", inst->port_name.c_str(), inst->baud_rate);
    if (!com_port_open(inst->port_name, inst->baud_rate, inst->port)) agent_log("Unable to open port at start");
    try {
      agent_log("Creating ZELK sync thread");
      // The lambda holds its own shared pointer, so the instance outlives the thread's use of it.
      inst->task_thread = std::thread([inst] { reader_task(*inst); });
      agent_log("Creating cloud sync thread");
      inst->cloud_thread = std::thread(cloud_thread_body, inst);
      reader_outbox_task_fn outbox = outbox_task_hook.get();
      if (outbox) inst->outbox_thread = std::thread([inst, outbox] { outbox(*inst); });
      ok = true;
    } catch (const std::system_error&) {
      ok = false;
    }
  }
  if (ok) {
    registry.push_front(inst);
    return true;
  }
  agent_log("Failed to start instance");
  // Released before joining: a thread that did start may be waiting for this lock, and the join
  // would then not return.
  lock.unlock();
  join_threads(*inst);
  destroy_instance(*inst);
  return false;
}

std::vector<std::string> reader_configured_names() {
  std::vector<std::string> names;
  std::string key;
  for (size_t i = 0; settings_key_at(i, "ZELKs", "ZELK", key, 64); ++i)
    names.push_back(settings_read_string("ZELKs", key, "ZELK", 64));
  return names;
}

void reader_start_all(bool resume) {
  // One reader that fails to start does not keep the others from being tried.
  for (const auto& name : reader_configured_names()) reader_start(name, resume);
}

bool reader_resume(const std::string& name) { return reader_start(name, true); }

bool reader_suspend(const std::string& name) {
  agent_log("Suspending \"%s\"", name.c_str());
  // Written before the lookup, so a reader that is not running is marked as well. The function
  // then returns false, meaning only that there was nothing to stop.
  state_write_uint(agent_state, "Suspend", name, 1);
  std::shared_ptr<reader_instance> inst;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    inst = find_locked(name);
    if (!inst) return false;
    agent_log("Stop instance \"%s\"", inst->name.c_str());
    // Once removed, the instance can no longer be found; the local pointer keeps it for the join
    // and cleanup, which run without the registry lock.
    registry.remove(inst);
  }
  join_threads(*inst);
  destroy_instance(*inst);
  agent_log("Instance stopped");
  return true;
}

void reader_stop_all(bool mark_suspended) {
  agent_log("Stopping all instances");
  // Marks the configured readers, running or not.
  if (mark_suspended)
    for (const auto& name : reader_configured_names()) state_write_uint(agent_state, "Suspend", name, 1);
  std::list<std::shared_ptr<reader_instance>> detached;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    // Empties the registry in one step, so the slow joins below happen without the lock.
    detached.swap(registry);
  }
  // Signal every instance first so they wind down together, then join.
  for (auto& inst : detached) inst->stop.request_stop();
  for (auto& inst : detached) {
    join_threads(*inst);
    destroy_instance(*inst);
  }
  agent_log("All instancess stopped");
}

// Searches the settings rather than the registry, so it also finds readers that are not running,
// which reader_resume_port depends on. If several share a port, the first configured one is taken.
bool reader_name_for_port(const std::string& port_name, std::string& name_out) {
  name_out.clear();
  for (const auto& name : reader_configured_names()) {
    std::string port = settings_read_string(name, "Port", "", 64);
    if (same_port(port, port_name)) {
      name_out = name;
      return true;
    }
  }
  return false;
}

bool reader_suspend_port(const std::string& port_name) {
  std::string name;
  if (!reader_name_for_port(port_name, name)) return false;
  return reader_suspend(name);
}

bool reader_resume_port(const std::string& port_name) {
  std::string name;
  if (!reader_name_for_port(port_name, name)) return false;
  return reader_start(name, true);
}

std::shared_ptr<reader_instance> reader_find(const std::string& name) {
  std::lock_guard<std::mutex> guard(registry_lock);
  return find_locked(name);
}

// Unlike reader_name_for_port, sees only instances in the registry.
std::shared_ptr<reader_instance> reader_find_by_port(const std::string& port_name) {
  std::lock_guard<std::mutex> guard(registry_lock);
  return find_port_locked(port_name);
}

namespace {

// Called with registry_lock held and takes data_lock inside it. Code that already holds data_lock
// must therefore not go for registry_lock, or the two could deadlock.
void fill_snapshot_locked(reader_instance& inst, reader_snapshot& out) {
  out = reader_snapshot{};
  out.name = cut(inst.name, 63);
  out.port_name = cut(inst.port_name, 63);
  std::lock_guard<std::mutex> guard(inst.data_lock);
  out.connected = inst.connected;
  // A disconnected reader shows just its name and port; the other fields keep their defaults, so
  // old readings do not appear current.
  if (!out.connected) return;
  out.info = inst.info;
  // Replaces the label the reader reported with the serial number, cut to 24 characters.
  out.info.label = cut(inst.serial_number, 24);
  out.serial_number = inst.serial_number;
  out.cloud_status = inst.cloud_status;
  out.last_heartbeat_time = inst.last_heartbeat_time;
  if (inst.last_tap_payload) out.last_tap_payload = cut(*inst.last_tap_payload, 255);
  if (inst.last_tap_type) out.last_tap_type = cut(*inst.last_tap_type, 15);
  if (inst.last_tap_uid) out.last_tap_uid = cut(*inst.last_tap_uid, 63);
  out.last_tap_time = inst.last_tap_time;
}

}  // namespace

bool reader_snapshot_get(const std::string& key, bool by_port, reader_snapshot& out) {
  // Reset first, so an unknown key leaves a default snapshot and not the caller's earlier data.
  out = reader_snapshot{};
  std::lock_guard<std::mutex> guard(registry_lock);
  std::shared_ptr<reader_instance> inst = by_port ? find_port_locked(key) : find_locked(key);
  if (!inst) return false;
  fill_snapshot_locked(*inst, out);
  return true;
}

std::vector<reader_snapshot> reader_snapshot_list() {
  std::vector<reader_snapshot> out;
  // Held across the whole loop, so the list shows one state of the registry, with the newest
  // reader first.
  std::lock_guard<std::mutex> guard(registry_lock);
  for (auto& inst : registry) {
    out.emplace_back();
    fill_snapshot_locked(*inst, out.back());
  }
  return out;
}
