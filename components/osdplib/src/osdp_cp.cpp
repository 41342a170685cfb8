// Control panel: setup, command pool and queue, exchange and link state machines, submit.
#include <chrono>
#include <cstring>
#include <new>

#include "osdp_cp.h"

#ifndef OSDP_BUILD_VERSION
// Runs the panel side of the link: setup, the command pool and queue, and two nested state
// machines driven by osdp_refresh. link_step first lets exchange_step carry one command from the
// queue through sending, reply and BUSY pauses. Once nothing is under way it calls the handler of
// the link state, which queues the next question or judges the last answer. Bring-up goes from
// POLL through identification, capabilities and the secure handshake to online; failures lead to
// offline with a growing back-off. osdp_submit adds callers' commands to the same queue, only
// while online.
#define OSDP_BUILD_VERSION "0.0.0"
#endif

namespace {

// step_yield ends a PD's turn and lets go of a shared line, whereas step_in_progress keeps the
// line for the reply. In link_step only step_idle and step_failed get as far as a link handler.
// step_next is used between handlers and never leaves link_step.
enum step_result { step_idle, step_in_progress, step_yield, step_failed, step_next };

// Uses the steady clock, so changes to the system's date or time do not disturb timeouts.
uint64_t system_clock_ms(void*) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Unsigned difference: a since later than now would wrap to a huge value. A stamp of 0 yields the
// whole clock reading, which go_online uses to make the first poll due.
uint64_t elapsed(const osdp_pd* pd, uint64_t since) { return pd_now(pd) - since; }

void call_flush(osdp_pd* pd) {
  if (pd->channel.flush) pd->channel.flush(pd->channel.data);
}

// ---- exchange state machine ----

void exchange_fail(osdp_pd* pd) {
  // Ends an exchange after a missing or unusable reply. Commands still queued are dropped too, and
  // a file transfer learns that its fragment got no answer. The phase stays failed until the link
  // code sets it back to idle, so no further command goes out before then.
  packet_clear_rx(pd);
  cmd_queue_clear(pd);
  if (pd->cmd_id == CMD_FILETRANSFER) file_tx_unanswered(pd);
  set_state(pd, osdp_phy_failed);
}

int exchange_step(osdp_pd* pd) {
  switch (pd->phy_state) {
    case osdp_phy_idle: {
      osdp_cmd_slot* s = pd->queue_head;
      if (!s) return step_idle;
      // Takes the head off the queue and copies it to current_cmd before the slot is freed. From
      // then on the command lives in current_cmd and cmd_id, which is what allows a resend after
      // BUSY. The kind in a queued slot is a wire code, not an OSDP_CMD_ value.
      pd->queue_head = s->next;
      if (pd->queue_head)
        pd->queue_head->prev = nullptr;
      else
        pd->queue_tail = nullptr;
      pd->current_cmd = s->cmd;
      pd->cmd_id = s->cmd.kind;
      cmd_slot_release(pd, s);
      set_state(pd, osdp_phy_send);
    }
      [[fallthrough]];
    case osdp_phy_send: {
      // A size that was not reported (0) or exceeds the local buffer falls back to 512. A PD that
      // announced 128 gets packets built for 128.
      int room = (pd->peer_rx_size >= 1 && pd->peer_rx_size <= osdp_packet_size) ? pd->peer_rx_size : osdp_packet_size;
      uint8_t* buf = pd->packet_buf;
      int len = packet_init(pd, buf, room);
      int n = len < 0 ? -1 : build_command(pd, buf, len, room);
      if (n < 0 || packet_send(pd, buf, len + n, room) != 0) {
        LOG_CP(pd, osdp_log_error, "Failed to build packet for CMD(%d)", pd->cmd_id);
        set_state(pd, osdp_phy_failed);
        return step_failed;
      }
      // Old bytes must be gone before waiting starts, or they could be read as the answer to this
      // command. The response timer starts only after the send has returned.
      packet_clear_rx(pd);
      set_state(pd, osdp_phy_await_reply);
      pd->phy_tstamp = pd_now(pd);
      return step_in_progress;
    }
    case osdp_phy_await_reply: {
      int r = packet_receive(pd);
      if (r == pkt_no_data || r == pkt_incomplete) {
        // Partial data does not restart the timer here: the limit covers the complete reply, so a
        // PD that stalls halfway through still times out.
        if (elapsed(pd, pd->phy_tstamp) > osdp_resp_timeout_ms) {
          LOG_CP(pd, osdp_log_error, "Response timeout for CMD(%02x)", pd->cmd_id);
          exchange_fail(pd);
          return step_failed;
        }
        return step_in_progress;
      }
      if (r == pkt_busy) {
        LOG_CP(pd, osdp_log_info, "PD busy; retry last command");
        packet_clear_rx(pd);
        // Leaves current_cmd and cmd_id in place, since the send phase builds the packet again
        // from them after the pause.
        set_state(pd, osdp_phy_busy_wait);
        pd->phy_tstamp = pd_now(pd);
        return step_yield;
      }
      if (r != pkt_complete) {
        exchange_fail(pd);
        return step_failed;
      }
      uint8_t* reply = nullptr;
      int len = packet_unwrap(pd, &reply);
      if (len < 1) {
        exchange_fail(pd);
        return step_failed;
      }
      int d = decode_reply(pd, reply, len);
      // Comes after decode_reply, which still needs the received bytes.
      packet_clear_rx(pd);
      if (d == 0) {
        // A reply such as NAK decodes well but tells nothing about the fragment, so the transfer
        // treats it as unanswered.
        if (pd->cmd_id == CMD_FILETRANSFER && pd->reply_id != REPLY_FTSTAT) file_tx_unanswered(pd);
        // Marks the last good exchange over the secure channel. Without one, the stamp stays at
        // the time the PD went online and measures the wait for a new handshake.
        if (pd->flags & osdp_pd_sc_active) pd->sc_tstamp = pd_now(pd);
        set_state(pd, osdp_phy_idle);
        return step_yield;
      }
      if (d == decode_retry) {
        LOG_CP(pd, osdp_log_info, "PD busy; retry last command");
        set_state(pd, osdp_phy_busy_wait);
        pd->phy_tstamp = pd_now(pd);
        return step_yield;
      }
      if (d == decode_unexpected) LOG_CP(pd, osdp_log_error, "Response timeout for CMD(%02x)", pd->cmd_id);
      exchange_fail(pd);
      return step_failed;
    }
    case osdp_phy_busy_wait:
      // Only changes the phase; the packet goes out on the next step. Yielding meanwhile lets
      // other PDs use a shared line. The number of repeats is not limited here.
      if (elapsed(pd, pd->phy_tstamp) >= osdp_busy_wait_ms) set_state(pd, osdp_phy_send);
      return step_yield;
    case osdp_phy_failed:
    default:
      return step_failed;
  }
}

// ---- link state machine ----

// Queues the link's own command, or reports that its reply has been seen (true).
bool dispatch(osdp_pd* pd, int code, const osdp_command* prepared = nullptr) {
  // Works in two calls. The first queues the command and sets the flag; handlers then run again
  // only when the queue is empty and the exchange is over, so finding the flag set means the
  // answer is in reply_id. A failed exchange leaves the flag set as well, so callers must deal
  // with that first.
  if (pd->flags & osdp_pd_awaiting_reply) {
    pd->flags &= ~osdp_pd_awaiting_reply;
    return true;
  }
  osdp_cmd_slot* s = cmd_slot_take(pd);
  // With the pool exhausted the flag stays clear, so the same command is tried again on the next
  // step.
  if (!s) return false;
  if (prepared) s->cmd = *prepared;
  s->cmd.kind = code;
  cmd_enqueue(pd, s);
  pd->flags |= osdp_pd_awaiting_reply;
  return false;
}

// Drops the secure session and starts the back-off. The wait doubles with each failure in a row
// (first value, twice, four times) up to the maximum, and go_online sets it back to 0.
void go_offline(osdp_pd* pd) {
  if (pd->flags & osdp_pd_sc_active) {
    sc_teardown(pd);
    pd->flags &= ~osdp_pd_sc_active;
  }
  set_state(pd, osdp_state_offline);
  pd->tstamp = pd_now(pd);
  if (pd->wait_ms == 0) {
    pd->wait_ms = osdp_offline_first_wait_ms;
  } else {
    pd->wait_ms *= 2;
    if (pd->wait_ms > osdp_offline_max_wait_ms) pd->wait_ms = osdp_offline_max_wait_ms;
  }
}

void go_online(osdp_pd* pd) {
  set_state(pd, osdp_state_online);
  pd->wait_ms = 0;
  // Zero lies far enough in the past for link_online to poll without waiting a full interval.
  pd->tstamp = 0;
}

// Wipes what the abandoned handshake left behind: sequence, received bytes, exchange phase and
// pending-reply flag. The flag matters most, as link_online would otherwise take it for an
// answered POLL. The stamp starts the wait for the next handshake.
void go_online_without_sc(osdp_pd* pd) {
  pd->seq = -1;
  packet_clear_rx(pd);
  set_state(pd, osdp_phy_idle);
  pd->sc_tstamp = pd_now(pd);
  call_flush(pd);
  pd->flags &= ~osdp_pd_awaiting_reply;
  go_online(pd);
}

bool enforce(const osdp_pd* pd) { return pd->flags & osdp_flag_enforce_secure; }

// How a PD goes on without the secure channel when ENFORCE_SECURE does not take it offline.
enum class sc_fallback {
  online,             // as it is
  online_clear,       // online without SC, logged
  online_clear_once,  // online without SC, logged once per outage (ONLINE offers new handshakes)
  default_key,        // keeps the channel on the default key, warned
  new_handshake,      // tries the handshake again (sc_handshake_lost)
};

// Calls sc_failed and is called by it. The recursion ends because it passes online_clear_once,
// which does not lead back here.
void sc_handshake_lost(osdp_pd* pd, const char* what, int level);

// The one decision when the secure channel cannot be had. `what` (punctuation included) starts each line.
void sc_failed(osdp_pd* pd, const char* what, int level, sc_fallback fallback) {
  // Comes before the fallbacks, so with ENFORCE_SECURE a failed handshake exchange takes the PD
  // offline at once instead of using up the retries.
  if (enforce(pd)) {
    LOG_CP(pd, level, "%s Set PD offline due to ENFORCE_SECURE", what);
    go_offline(pd);
    return;
  }
  switch (fallback) {
    case sc_fallback::online:
      go_online(pd);
      return;
    case sc_fallback::default_key:
      LOG_CP(pd, osdp_log_warn, "%s continue with SCBK-D", what);
      go_online(pd);
      return;
    case sc_fallback::online_clear_once:
      if (pd->flags & osdp_pd_sc_failure_logged) {
        go_online_without_sc(pd);
        return;
      }
      pd->flags |= osdp_pd_sc_failure_logged;
      [[fallthrough]];
    case sc_fallback::online_clear:
      LOG_CP(pd, level, "%s Online without SC", what);
      go_online_without_sc(pd);
      return;
    case sc_fallback::new_handshake:
      sc_handshake_lost(pd, what, level);
      return;
  }
}

// The handshake got no usable answer (a lost or damaged CCRYPT or RMAC_I, a failed cryptogram, a
// sequence NAK): a new CHLNG starts over at sequence 0, which a PD always accepts. The given key is
// tried first; the default key only in install mode.
void sc_handshake_lost(osdp_pd* pd, const char* what, int level) {
  // Counts failures per base key. If the limit were 3, failures 1 and 2 would restart the
  // handshake and the third would move on to the default key or give up.
  pd->sc_attempts++;
  packet_clear_rx(pd);
  cmd_queue_clear(pd);
  set_state(pd, osdp_phy_idle);
  // Without this, the next dispatch would take the lost command's flag for an answer and judge an
  // old reply_id.
  pd->flags &= ~osdp_pd_awaiting_reply;
  if (pd->sc_attempts < osdp_sc_tries_per_key) {
    LOG_CP(pd, osdp_log_warn, "SC Failed. Retry");
    set_state(pd, osdp_state_sc_start);
    return;
  }
  if (!(pd->flags & osdp_pd_scbk_d_in_use) && (pd->flags & osdp_flag_install_mode)) {
    pd->flags |= osdp_pd_scbk_d_in_use;
    // The default key gets its full number of tries. The branch cannot repeat within one handshake
    // round, because the flag set above blocks it.
    pd->sc_attempts = 0;
    set_state(pd, osdp_state_sc_start);
    LOG_CP(pd, osdp_log_warn, "SC Failed. Retry with SCBK-D");
    return;
  }
  sc_failed(pd, what, level, sc_fallback::online_clear_once);
}

// Resets what a failure built up, so the next outage is logged again and starts with the short
// retry interval.
void sc_established(osdp_pd* pd) {
  pd->sc_attempts = 0;
  pd->sc_retry_ms = osdp_sc_retry_ms;
  pd->flags &= ~osdp_pd_sc_failure_logged;
}

// One handler per link state. Each gets the outcome of the exchange step and returns a step result, or
// step_next when it moved to the following state, which then runs at once.

int link_start(osdp_pd* pd, int) {
  // Any decodable reply to the POLL will do, NAK included: it only shows that a PD is there.
  // Moving on with step_next lets CMD_ID be queued in the same step.
  if (!dispatch(pd, CMD_POLL)) return step_yield;
  set_state(pd, osdp_state_identify);
  return step_next;
}

// One bring-up question: true once EXPECTED answered it; any other reply takes the PD offline.
bool ask(osdp_pd* pd, int code, int expected, const char* code_name) {
  // False covers both "still waiting" and "wrong reply". Callers yield in either case, and after a
  // wrong reply the state is already offline.
  if (!dispatch(pd, code)) return false;
  if (pd->reply_id == expected) return true;
  LOG_CP(pd, osdp_log_error, "Unexpected REPLY(%02x) for cmd %s", pd->reply_id, code_name);
  go_offline(pd);
  return false;
}

int link_identify(osdp_pd* pd, int) {
  if (!ask(pd, CMD_ID, REPLY_PDID, "CMD_ID")) return step_yield;
  set_state(pd, osdp_state_capabilities);
  return step_next;
}

int link_capabilities(osdp_pd* pd, int) {
  if (!ask(pd, CMD_CAP, REPLY_PDCAP, "CMD_CAP")) return step_yield;
  // Needs a capable PD and a key given at setup. Clearing the default-key flag makes each bring-up
  // try the PD's own key first, even if the last one ended on the default key.
  if ((pd->flags & osdp_pd_sc_capable) && !(pd->flags & osdp_pd_no_scbk)) {
    pd->flags &= ~osdp_pd_scbk_d_in_use;
    set_state(pd, osdp_state_sc_start);
    return step_next;
  }
  sc_failed(pd, "SC disabled or not capable.", osdp_log_info, sc_fallback::online);
  return step_yield;
}

// sc_start has to succeed before the state changes, since the CHLNG built next sends rnd_a from
// pd->sc. Clearing the flag makes the following dispatch queue CHLNG instead of reporting an
// answer.
int link_sc_start(osdp_pd* pd, int) {
  if (!sc_start(pd)) {
    sc_failed(pd, "SC Failed.", osdp_log_info, sc_fallback::online_clear);
    return step_yield;
  }
  pd->flags &= ~osdp_pd_awaiting_reply;
  pd->seq = -1;  // CHLNG goes out with sequence 0: the PD starts afresh whatever it saw before
  set_state(pd, osdp_state_sc_challenge);
  return step_next;
}

// Sorts the replies to CHLNG that are not CCRYPT. A sequence NAK restarts the handshake, another
// NAK in install mode switches to the default key, and the rest gives up the channel for now.
void chlng_refused(osdp_pd* pd) {
  if (pd->reply_id == REPLY_NAK && pd->seq == -1) {
    // NAK for the sequence number (the decoder reset it): start the handshake over
    sc_handshake_lost(pd, "CHLNG failed.", osdp_log_error);
  } else if (pd->reply_id == REPLY_NAK && !enforce(pd) && (pd->flags & osdp_flag_install_mode) &&
             !(pd->flags & osdp_pd_scbk_d_in_use)) {
    // The PD does not know the given key yet: in install mode it is offered the default key.
    pd->flags |= osdp_pd_scbk_d_in_use;
    pd->sc_attempts = 0;
    set_state(pd, osdp_state_sc_start);
    LOG_CP(pd, osdp_log_warn, "CHLNG refused. Retry with SCBK-D");
  } else {
    sc_failed(pd, "CHLNG failed.", osdp_log_error, sc_fallback::online_clear_once);
  }
}

// A handshake step: a failed exchange is a failed channel; true once the reply to CODE is in.
bool handshake_reply(osdp_pd* pd, int r, int code, const char* what, int level) {
  // Has to come before dispatch: the flag is still set after a failed exchange, so dispatch would
  // report true and the caller would judge the reply_id of an earlier command.
  if (r == step_failed) {
    sc_failed(pd, what, level, sc_fallback::new_handshake);
    return false;
  }
  return dispatch(pd, code);
}

int link_sc_challenge(osdp_pd* pd, int r) {
  if (!handshake_reply(pd, r, CMD_CHLNG, "SC Failed.", osdp_log_info)) return step_yield;
  if (pd->reply_id != REPLY_CCRYPT) {
    chlng_refused(pd);
    return step_yield;
  }
  set_state(pd, osdp_state_sc_cryptogram);
  return step_next;
}

// Finishes the handshake. RMAC_I has already been verified by its decoder, so the reply code alone
// is enough here. On the PD's own key the link goes online; on the default key the real key is
// installed first.
int link_sc_cryptogram(osdp_pd* pd, int r) {
  if (!handshake_reply(pd, r, CMD_SCRYPT, "SCRYPT failed.", osdp_log_error)) return step_yield;
  if (pd->reply_id != REPLY_RMAC_I) {
    if (pd->reply_id == REPLY_NAK && pd->seq == -1)
      sc_handshake_lost(pd, "SCRYPT failed.", osdp_log_error);
    else
      sc_failed(pd, "SCRYPT failed.", osdp_log_error, sc_fallback::online_clear_once);
    return step_yield;
  }
  sc_established(pd);
  if (pd->flags & osdp_pd_scbk_d_in_use) {
    LOG_CP(pd, osdp_log_warn, "SC ACtive with SCBK-D. Set SCBK");
    set_state(pd, osdp_state_sc_keyset);
    return step_yield;
  }
  LOG_CP(pd, osdp_log_info, "SC Active");
  pd->sc_tstamp = pd_now(pd);
  go_online(pd);
  return step_yield;
}

// Sends the PD's own key over a channel still running on the default key. The command is rebuilt
// on each call but used only when dispatch queues it. After a NAK the link goes online on the
// default key, unless ENFORCE_SECURE takes it offline.
int link_sc_keyset(osdp_pd* pd, int) {
  osdp_command k{};
  k.keyset.type = 1;
  k.keyset.length = 16;
  memcpy(k.keyset.data, pd->sc.scbk, 16);
  if (!dispatch(pd, CMD_KEYSET, &k)) return step_yield;
  if (pd->reply_id == REPLY_NAK) {
    sc_failed(pd, "Failed to set SCBK;", osdp_log_error, sc_fallback::default_key);
    return step_yield;
  }
  sc_adopt_new_scbk(pd);
  return step_yield;
}

// Runs when no exchange is open and the queue is empty, so submitted commands go ahead of
// everything here. The order sets the priorities: a PD restart, a new handshake, the file
// transfer, then polling.
int link_online(osdp_pd* pd, int) {
  if (pd->flags & osdp_pd_restarting) {
    // The PD restarts after taking a file: bring the link up again as after a reboot.
    pd->flags &= ~osdp_pd_restarting;
    LOG_CP(pd, osdp_log_info, "PD restarts");
    go_offline(pd);
    return step_yield;
  }
  // Offers a handshake to a capable PD that is online in the clear. A running file transfer holds
  // it back, because leaving the online state would interrupt the fragments.
  if ((pd->flags & osdp_pd_sc_capable) && !(pd->flags & osdp_pd_no_scbk) && !(pd->flags & osdp_pd_sc_active) &&
      !(pd->file && pd->file->state == osdp_file_in_progress) && elapsed(pd, pd->sc_tstamp) > pd->sc_retry_ms) {
    // Logged once per outage; the interval grows up to a bound.
    if (pd->sc_retry_ms == osdp_sc_retry_ms) LOG_CP(pd, osdp_log_info, "Retry SC after retry timeout");
    // Doubles the interval but caps it at the maximum. sc_established brings it back to the start
    // value, which is also what makes the log line above appear again.
    pd->sc_retry_ms = pd->sc_retry_ms * 2 > osdp_sc_retry_max_ms ? osdp_sc_retry_max_ms : pd->sc_retry_ms * 2;
    pd->flags &= ~(osdp_pd_awaiting_reply | osdp_pd_scbk_d_in_use);
    pd->sc_attempts = 0;
    set_state(pd, osdp_state_sc_start);
    return step_yield;
  }
  // A transfer with something to do takes the place of the POLL in this step.
  if (file_tx_step(pd)) return step_yield;
  if (elapsed(pd, pd->tstamp) >= osdp_poll_interval_ms) {
    // The flag means that the POLL has been answered. The interval is counted from here, not from
    // sending, so a slow PD is not polled back to back.
    if (pd->flags & osdp_pd_awaiting_reply) {
      pd->flags &= ~osdp_pd_awaiting_reply;
      pd->tstamp = pd_now(pd);
    } else {
      dispatch(pd, CMD_POLL);
    }
  }
  return step_yield;
}

// Indexed by link state; OFFLINE is handled before any exchange and has no entry.
using link_handler = int (*)(osdp_pd*, int);
// The order must follow osdp_cp_state from osdp_state_start (0) to osdp_state_online (7). The
// assertion below checks only the count, so two swapped entries would still compile.
constexpr link_handler link_handlers[] = {link_start,         link_identify,      link_capabilities,
                                          link_sc_start,      link_sc_challenge,  link_sc_cryptogram,
                                          link_sc_keyset,     link_online};
static_assert(sizeof link_handlers / sizeof link_handlers[0] == osdp_state_offline, "one handler per link state");

// Waits out the back-off, then starts the link afresh.
int offline_step(osdp_pd* pd) {
  // Resets everything a half-finished exchange may have left, so that the first POLL starts with
  // no pending reply and a fresh sequence. wait_ms is kept, so another failure waits longer.
  if (elapsed(pd, pd->tstamp) > pd->wait_ms) {
    pd->flags &= ~osdp_pd_awaiting_reply;
    set_state(pd, osdp_state_start);
    set_state(pd, osdp_phy_idle);
    packet_clear_rx(pd);
    pd->seq = -1;
    call_flush(pd);
  }
  return step_yield;
}

// One step for one PD: let the exchange advance, and only when it is idle or has failed let the
// link state react. Returns step_in_progress while a reply is awaited, otherwise step_yield.
int link_step(osdp_pd* pd) {
  // A PD that is away, or that answers BUSY to every fragment, must not hold a transfer. Between
  // exchanges of an online PD the transfer step checks it and tells the PD with an ABORT.
  if (pd->state != osdp_state_online || pd->phy_state == osdp_phy_busy_wait) file_tx_check_stall(pd);
  if (pd->state == osdp_state_offline) return offline_step(pd);

  int r = exchange_step(pd);
  // Checked after the exchange step because the NAK decoder sets the first bit there. As long as
  // both bits stay set, each new attempt after the back-off ends here again.
  if ((pd->flags & osdp_pd_sc_required) && (pd->flags & osdp_pd_no_scbk)) {
    // Every plain command would be refused: no point in polling the PD.
    LOG_CP(pd, osdp_log_error, "PD requires a secure channel and no key is set");
    cmd_queue_clear(pd);
    packet_clear_rx(pd);
    go_offline(pd);
    return step_yield;
  }
  if (r == step_in_progress || r == step_yield) return r;

  // The two handshake states judge a failed exchange themselves, as they can retry or change keys.
  // In any other state it means the PD is gone.
  if (r == step_failed && pd->state != osdp_state_sc_challenge && pd->state != osdp_state_sc_cryptogram) {
    go_offline(pd);
    return step_yield;
  }

  // Follows step_next so that an answer and the next question share one step: a good PDID moves to
  // capabilities, which queues CMD_CAP and yields. The chain ends because a handler that queues a
  // command does not return step_next.
  for (;;) {
    if (pd->state < 0 || pd->state >= osdp_state_offline) {
      go_offline(pd);
      return step_yield;
    }
    int s = link_handlers[pd->state](pd, r);
    if (s != step_next) return s;
  }
}

// Works in two passes so that the PDs change keys together: slots are taken for all of them first,
// and commands are queued only when none was refused. If PD 2 has no free slot, those of PDs 0 and
// 1 are given back. build_keyset later derives a separate SCBK for each PD.
int master_keyset(osdp* ctx, const osdp_command* cmd) {
  for (int i = 0; i < ctx->pd_count; i++) {
    if (!(ctx->pds[i].flags & osdp_pd_sc_active)) {
      LOG_CP(&ctx->pds[i], osdp_log_warn,
             "master_key based key set can be performed only when all PDs are ONLINE, SC_ACTIVE");
      return -1;
    }
  }
  LOG_CP(&ctx->pds[0], osdp_log_info, "master_key based key set is a global command; all connected PDs will be affected.");
  osdp_cmd_slot* taken[128] = {};
  for (int i = 0; i < ctx->pd_count && i < 128; i++) {
    taken[i] = cmd_slot_take(&ctx->pds[i]);
    if (!taken[i]) {
      for (int j = 0; j < i; j++) cmd_slot_release(&ctx->pds[j], taken[j]);
      return -1;
    }
    taken[i]->cmd = *cmd;
    taken[i]->cmd.kind = CMD_KEYSET;
  }
  memcpy(ctx->master_key, cmd->keyset.data, 16);
  for (int i = 0; i < ctx->pd_count && i < 128; i++) cmd_enqueue(&ctx->pds[i], taken[i]);
  return 0;
}

}  // namespace

uint64_t pd_now(const osdp_pd* pd) { return osdp_now(pd->ctx); }

// The two overloads are told apart by the enum type of the argument: this one moves the link
// state, the other the exchange phase. Setting the current value again does nothing, which keeps
// the log to real changes.
void set_state(osdp_pd* pd, osdp_cp_state to) {
  if (pd->state == to) return;
  LOG_CP(pd, osdp_log_debug, "State %s -> %s", osdp_state_name(pd->state), osdp_state_name(to));
  pd->state = to;
}

void set_state(osdp_pd* pd, osdp_phy_state to) {
  if (pd->phy_state == to) return;
  LOG_PHY(pd, osdp_log_debug, "State %s -> %s", osdp_phy_state_name(pd->phy_state), osdp_phy_state_name(to));
  pd->phy_state = to;
}

uint64_t osdp_now(const osdp* ctx) { return ctx->clock_ms ? ctx->clock_ms(ctx->clock_arg) : system_clock_ms(nullptr); }

// ---- command pool ----

osdp_cmd_slot* cmd_slot_take(osdp_pd* pd) {
  // Hands out the first free slot, zeroed and not linked. The caller must either enqueue it or
  // release it, since nothing else returns it to the pool.
  for (auto& s : pd->pool) {
    if (!s.in_use) {
      s.in_use = 1;
      s.guard = osdp_slot_guard;
      s.prev = s.next = nullptr;
      memset(&s.cmd, 0, sizeof s.cmd);
      return &s;
    }
  }
  LOG_CP(pd, osdp_log_error, "Command slab allocation failed");
  return nullptr;
}

void cmd_slot_release(osdp_pd* pd, osdp_cmd_slot* slot) {
  // Ignores pointers outside this PD's own pool. A slot with a damaged guard is logged and stays
  // marked in use, so it is not handed out again.
  if (slot < pd->pool || slot >= pd->pool + osdp_pool_slots) return;
  if (slot->guard != osdp_slot_guard) {
    LOG_CP(pd, osdp_log_emerg, "Command slab guard damaged");
    return;
  }
  slot->in_use = 0;
}

// Appends at the tail, so commands go out in the order they were queued. The queue uses the slot's
// own links, so a slot may be queued only once at a time.
void cmd_enqueue(osdp_pd* pd, osdp_cmd_slot* slot) {
  slot->next = nullptr;
  slot->prev = pd->queue_tail;
  if (pd->queue_tail)
    pd->queue_tail->next = slot;
  else
    pd->queue_head = slot;
  pd->queue_tail = slot;
}

void cmd_queue_clear(osdp_pd* pd) {
  osdp_cmd_slot* s = pd->queue_head;
  while (s) {
    // Read before the release, after which the slot no longer belongs to the queue.
    osdp_cmd_slot* next = s->next;
    cmd_slot_release(pd, s);
    s = next;
  }
  pd->queue_head = pd->queue_tail = nullptr;
}

int cmd_queue_length(const osdp_pd* pd) {
  int n = 0;
  for (const osdp_cmd_slot* s = pd->queue_head; s; s = s->next) n++;
  return n;
}

// ---- public API ----

osdp* osdp_setup(const osdp_pd_info* info) {
  // Returns a context ready for osdp_refresh, or null after undoing what was done. Both the
  // context and the PD array are value-initialised, so fields not set below start as zero or null.
  if (!info) return nullptr;
  auto* ctx = new (std::nothrow) osdp();
  if (!ctx) {
    LOG_CP(nullptr, osdp_log_info, "Failed to allocate osdp context");
    return nullptr;
  }
  ctx->pds = new (std::nothrow) osdp_pd[1]();
  if (!ctx->pds) {
    LOG_CP(nullptr, osdp_log_info, "Failed to allocate osdp_pd[] context");
    delete ctx;
    return nullptr;
  }
  ctx->pd_count = 1;
  ctx->clock_ms = info->clock_ms;
  ctx->clock_arg = info->clock_arg;
  osdp_pd* pd = &ctx->pds[0];
  snprintf(pd->name, sizeof pd->name, "%s", info->name ? info->name : "");
  pd->ctx = ctx;
  pd->index = 0;
  pd->baud = info->baud;
  pd->address = info->address;
  // The caller's option bits share this word with the status bits. A PD starts as having no key;
  // the bit is dropped below once a key has been copied.
  pd->flags = static_cast<uint32_t>(info->flags) | osdp_pd_no_scbk;
  pd->seq = -1;
  pd->sc_retry_ms = osdp_sc_retry_ms;
  pd->channel = info->channel;
  set_state(pd, osdp_state_start);
  set_state(pd, osdp_phy_idle);
  if (info->scbk) {
    // Copies the 16 bytes, so the caller's key buffer need not outlive this call.
    memcpy(pd->sc.scbk, info->scbk, 16);
    pd->flags &= ~osdp_pd_no_scbk;
    pd->flags |= osdp_pd_scbk_given;
  } else if (pd->flags & osdp_flag_enforce_secure) {
    LOG_CP(pd, osdp_log_info, "SCBK must be passed for each PD when ENFORCE_SECURE is requested.");
    osdp_release(ctx);
    return nullptr;
  }
  if (!sc_cipher_init(pd)) {
    LOG_CP(pd, osdp_log_info, "Failed to allocate osdp_pd[] context");
    osdp_release(ctx);
    return nullptr;
  }
  for (auto& s : pd->pool) s = osdp_cmd_slot{};
  pd->queue_head = pd->queue_tail = nullptr;

  // Channel topology: PDs that share a channel id take turns.
  int groups = 0;
  // Counts distinct channel ids and marks PDs that share one. Ids 7, 7, 9 would flag the first two
  // PDs and give 2 groups, as the second 7 has already been seen. A single PD gives 1 group and no
  // flag.
  for (int i = 0; i < ctx->pd_count; i++) {
    bool seen = false;
    for (int j = 0; j < ctx->pd_count; j++) {
      if (j == i || ctx->pds[j].channel.id != ctx->pds[i].channel.id) continue;
      ctx->pds[i].flags |= osdp_pd_channel_shared;
      if (j < i) seen = true;
    }
    if (!seen) groups++;
  }
  ctx->channel_count = groups;
  if (ctx->channel_count < ctx->pd_count) {
    // Needed only when some line is shared. There is one entry per PD, holding the id of the
    // channel that PD currently occupies.
    ctx->channel_locks = new (std::nothrow) int[ctx->pd_count]();
    if (!ctx->channel_locks) {
      LOG_CP(pd, osdp_log_info, "Failed to allocate osdp channel locks");
      LOG_CP(pd, osdp_log_info, "Failed to detect connection topology");
      osdp_release(ctx);
      return nullptr;
    }
  }
  ctx->current_pd = 0;
  LOG_CP(nullptr, osdp_log_info, "Setup complete; PDs:%d Channels:%d - %s %s", ctx->pd_count, ctx->channel_count,
         "osdplib-1", OSDP_BUILD_VERSION);
  return ctx;
}

void osdp_release(osdp* ctx) {
  if (!ctx) return;
  // Cipher states hang off the PDs, so they are freed while the array still exists. Null pds is
  // tolerated, and a null context returns above.
  for (int i = 0; ctx->pds && i < ctx->pd_count; i++) sc_cipher_free(&ctx->pds[i]);
  delete[] ctx->pds;
  delete[] ctx->channel_locks;
  delete ctx;
}

// Gives each PD at most one step, starting at current_pd. A PD on a shared line needs the
// channel's lock first, and is skipped while another one is waiting for a reply there.
void osdp_refresh(osdp* ctx) {
  if (!ctx || !ctx->pds) return;
  for (int n = 0; n < ctx->pd_count; n++) {
    int idx = (ctx->current_pd + n) % ctx->pd_count;
    osdp_pd* pd = &ctx->pds[idx];
    bool shared = (pd->flags & osdp_pd_channel_shared) && ctx->channel_locks;
    if (shared && ctx->channel_locks[idx] != pd->channel.id) {
      bool held = false;
      for (int i = 0; i < ctx->pd_count; i++)
        if (ctx->channel_locks[i] == pd->channel.id) held = true;
      if (held) continue;
      ctx->channel_locks[idx] = pd->channel.id;
    }
    int r = link_step(pd);
    if (shared) {
      // Yielding frees the line. While a reply is awaited the lock stays, and if there is only one
      // channel the pass ends at once, with current_pd left here so that this PD goes first next
      // time.
      if (r == step_yield) {
        if (ctx->channel_locks[idx] != pd->channel.id)
          LOG_CP(pd, osdp_log_error, "Attempt to release another PD's channel lock");
        else
          ctx->channel_locks[idx] = 0;
      } else if (ctx->channel_count == 1) {
        ctx->current_pd = idx;
        return;
      }
    }
  }
  // Moves the starting point by one, so that the same PD does not always get first choice of a
  // shared line.
  ctx->current_pd = (ctx->current_pd + 1) % ctx->pd_count;
}

int osdp_submit(osdp* ctx, int, const osdp_command* cmd) {
  if (!ctx || !ctx->pds || !cmd) return -1;
  osdp_pd* pd = &ctx->pds[0];
  // While the link is being brought up the queue belongs to the handshake and setup commands, so
  // callers' commands are refused rather than held back.
  if (pd->state != osdp_state_online) {
    LOG_CP(pd, osdp_log_info, "PD not online");
    return -1;
  }
  switch (cmd->kind) {
    case OSDP_CMD_FILE_TX:
      // Does not use the command queue: the transfer is started or cancelled directly, and
      // link_online then feeds it.
      return file_tx_init(pd, cmd->file_tx.id, cmd->file_tx.flags);
    case OSDP_CMD_KEYSET:
      // Type 1 carries a finished key for this PD and is queued like other commands, but only over
      // an active secure channel. Other types are treated as a master key and go to all PDs.
      if (cmd->keyset.type == 1) {
        if (!(pd->flags & osdp_pd_sc_active)) return -1;
        break;
      }
      if (pd->flags & osdp_flag_enforce_secure) {
        LOG_CP(pd, osdp_log_info, "master_key based key set blocked due to ENFORCE_SECURE;");
        return -1;
      }
      return master_keyset(ctx, cmd);
    case OSDP_CMD_OUTPUT:
    case OSDP_CMD_LED:
    case OSDP_CMD_BUZZER:
    case OSDP_CMD_TEXT:
    case OSDP_CMD_COMSET:
    case OSDP_CMD_MFG:
    case OSDP_CMD_STATUS:
      break;
    default:
      LOG_CP(pd, osdp_log_info, "Invalid CMD_ID:%d", cmd->kind);
      return -1;
  }
  // Indexed by osdp_command_kind: OSDP_CMD_TEXT (4) gives CMD_TEXT. Entries 0 and 8 are
  // placeholders, since kind 0 is rejected and file transfers have returned above. A new kind
  // needs both a case and an entry here.
  static const int codes[] = {0, CMD_OUT, CMD_LED, CMD_BUZ, CMD_TEXT, CMD_KEYSET, CMD_COMSET, CMD_MFG, 0, CMD_LSTAT};
  osdp_cmd_slot* s = cmd_slot_take(pd);
  if (!s) return -1;
  s->cmd = *cmd;
  // Replaces the caller's kind by the wire code, which exchange_step uses as cmd_id. The 0
  // returned below means queued, not delivered: a later link failure can still discard the
  // command.
  s->cmd.kind = codes[cmd->kind];
  cmd_enqueue(pd, s);
  return 0;
}

// True with or without a secure channel; use osdp_pd_secure to tell them apart.
bool osdp_pd_online(const osdp* ctx) { return ctx && ctx->pds && ctx->pds[0].state == osdp_state_online; }

bool osdp_pd_needs_key(const osdp* ctx) {
  return ctx && ctx->pds && (ctx->pds[0].flags & osdp_pd_sc_required) && (ctx->pds[0].flags & osdp_pd_no_scbk);
}

// Both conditions are needed, because a session on the default key also sets osdp_pd_sc_active.
bool osdp_pd_secure(const osdp* ctx) {
  return ctx && ctx->pds && (ctx->pds[0].flags & osdp_pd_sc_active) && !(ctx->pds[0].flags & osdp_pd_scbk_d_in_use);
}
