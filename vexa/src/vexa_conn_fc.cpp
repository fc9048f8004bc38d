// The connection's flow-control steps: the interval, STOP and CONT, SYNC, and the
// releases when this node becomes PRIMARY, DONOR or leaves the state-transfer throttle.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "ov_abort.h"
#include "ov_log.h"
#include "vexa_conn.hpp"

namespace {

// The caller passes in conf_id, copied under fc_lock, because the lock is already released when
// the message is sent.
long send_event(vexa_conn_t* conn, uint32_t conf_id, uint32_t stop)
{
    vexa_fc_event const ev{conf_id, stop};
    return vexa_core_send_fc(conn->core, &ev, sizeof(ev));
}

} // namespace

void vexa_fc_lock(vexa_conn_t* conn, const char* fatal_msg)
{
    // pthread_mutex_lock returns its error number and does not set errno, so err goes straight to
    // strerror and is negated only for the log.
    int const err = pthread_mutex_lock(&conn->fc_lock);
    if (err != 0) {
        ov_fatal("%s: %d (%s)", fatal_msg, -err, strerror(err));
        ov_abort();
    }
}

void vexa_set_fc_limits(vexa_conn_t* conn)
{
    // The interval grows with the square root of the member count. With a base limit of 16, four
    // members and a resume factor of 0.5, upper is 16 * 2 = 32 and lower is 16; adding 0.5 before
    // the cast rounds to the nearest whole number.
    double const factor =
        conn->params.fc_master_slave ? 1.0 : std::sqrt(static_cast<double>(conn->non_arb_memb_count));
    long upper = static_cast<long>(static_cast<double>(conn->params.fc_base_limit) * factor + 0.5);
    long lower = static_cast<long>(static_cast<double>(upper) * conn->params.fc_resume_factor + 0.5);
    long const max = ov_fifo_max_length(conn->recv_q);
    // Lower was derived from the uncapped upper, so a short queue narrows the interval: with a
    // maximum of 20, the 32 and 16 above become 20 and 16.
    if (upper > max) upper = max;
    if (lower > max) lower = max;
    conn->upper_limit.store(upper, std::memory_order_relaxed);
    conn->lower_limit.store(lower, std::memory_order_relaxed);
    ov_info("Flow-control interval: [%ld, %ld]", lower, upper);
}

// Call with the receive queue locked, since fc_offset is read here. True means a STOP is due and
// fc_lock is held, so vexa_fc_stop_end must follow; false leaves it unlocked.
bool vexa_fc_stop_begin(vexa_conn_t* conn)
{
    long const ql = conn->queue_len.load(std::memory_order_relaxed);
    if (conn->stop_count.load(std::memory_order_relaxed) > 0 ||
        ql <= conn->upper_limit.load(std::memory_order_relaxed) + conn->fc_offset ||
        vexa_conn_state_get(conn) > conn->max_fc_state.load(std::memory_order_relaxed)) {
        return false;
    }
    vexa_fc_lock(conn, "Mutex lock failed");
    if (conn->stop_sent_ <= 0) return true; // fc_lock stays held for vexa_fc_stop_end
    pthread_mutex_unlock(&conn->fc_lock);
    return false;
}

long vexa_fc_stop_end(vexa_conn_t* conn)
{
    long ret = 0;
    if (conn->stop_sent_ <= 0) {
        // Counted before fc_lock is dropped for the send, so a concurrent vexa_fc_stop_begin sees
        // the STOP as outstanding and does not send a second one. A failed send takes the count
        // back.
        conn->stop_sent_ += 1;
        uint32_t const conf_id = conn->conf_id;
        pthread_mutex_unlock(&conn->fc_lock);
        ret = send_event(conn, conf_id, VEXA_FC_STOP);
        vexa_fc_lock(conn, "Mutex lock failed");
        if (ret == 0) {
            conn->stats_fc_stop_sent.fetch_add(1);
        } else {
            conn->stop_sent_ -= 1;
        }
        ov_debug("SENDING FC_STOP (local seqno: %lld, fc_offset: %ld): %d",
                 static_cast<long long>(conn->local_act_id.load()), conn->fc_offset, static_cast<int>(ret));
    } else {
        ov_debug("SKIPPED FC_STOP sending: stop_sent = %d", conn->stop_sent_);
    }
    pthread_mutex_unlock(&conn->fc_lock);
    return ret;
}

bool vexa_fc_cont_begin(vexa_conn_t* conn)
{
    long const ql        = conn->queue_len.load(std::memory_order_relaxed);
    bool const decreased = ql < conn->fc_offset;
    // The offset only follows the queue down here, which also lowers the STOP threshold. With an
    // offset of 50 and 40 items queued it becomes 40, and a CONT may be due even though 40 is
    // above the lower limit.
    if (decreased) conn->fc_offset = ql;
    if (!(ql <= conn->lower_limit.load(std::memory_order_relaxed) || decreased) ||
        vexa_conn_state_get(conn) > conn->max_fc_state.load(std::memory_order_relaxed)) {
        return false;
    }
    vexa_fc_lock(conn, "Mutex lock failed");
    if (conn->stop_sent_ > 0) return true; // fc_lock stays held for vexa_fc_cont_end
    pthread_mutex_unlock(&conn->fc_lock);
    return false;
}

// Losing the group connection is logged and turned into 0; other errors are returned unlogged for
// the caller to handle.
long vexa_check_error(long err, const char* text)
{
    if (err == -ENOTCONN || err == -ECONNABORTED) {
        ov_warn("%s: %d (%s)", text, static_cast<int>(err), strerror(static_cast<int>(-err)));
        return 0;
    }
    return err;
}

// Enter with fc_lock held; every path releases it.
long vexa_fc_cont_end(vexa_conn_t* conn)
{
    // The release functions come here without vexa_fc_cont_begin, so there may be no STOP to undo.
    if (conn->stop_sent_ == 0) {
        ov_debug("SKIPPED FC_CONT sending: stop_sent = %d", conn->stop_sent_);
        pthread_mutex_unlock(&conn->fc_lock);
        return 0;
    }
    conn->stop_sent_ -= 1;
    uint32_t const conf_id = conn->conf_id;
    pthread_mutex_unlock(&conn->fc_lock);
    long const ret = send_event(conn, conf_id, VEXA_FC_CONT);
    vexa_fc_lock(conn, "Mutex lock failed");
    if (ret == 0) {
        conn->stats_fc_cont_sent.fetch_add(1);
    } else {
        // The STOP still stands for the group, so it is counted again and a later call can retry
        // the CONT.
        conn->stop_sent_ += 1;
    }
    ov_debug("SENDING FC_CONT (local seqno: %lld, fc_offset: %ld): %d",
             static_cast<long long>(conn->local_act_id.load()), conn->fc_offset, static_cast<int>(ret));
    pthread_mutex_unlock(&conn->fc_lock);
    // A lost connection also gives 0 here, so 0 does not prove that the CONT went out.
    return ret == 0 ? 0 : vexa_check_error(ret, "Failed to send FC_CONT signal");
}

long vexa_release_flow_control(vexa_conn_t* conn)
{
    // Goes directly to the send step, skipping the queue length and state tests of
    // vexa_fc_cont_begin.
    vexa_fc_lock(conn, "FC mutex lock failed");
    return vexa_fc_cont_end(conn);
}

long vexa_release_sst_flow_control(vexa_conn_t* conn)
{
    long r;
    do {
        // Locked anew on each pass because vexa_fc_cont_end released it. The failed pass restored
        // stop_sent_, so the retry still finds a STOP to undo.
        vexa_fc_lock(conn, "failed to lock FC mutex");
        r = vexa_fc_cont_end(conn);
    } while (r == -EAGAIN);
    if (r != 0) return r;
    ov_info("SST leaving flow control");
    return 0;
}

bool vexa_sync_due(vexa_conn_t* conn)
{
    if (vexa_conn_state_get(conn) != VEXA_CONN_JOINED || conn->sync_sent_ ||
        conn->queue_len.load(std::memory_order_relaxed) > conn->lower_limit.load(std::memory_order_relaxed)) {
        return false;
    }
    // Marked under the same lock as the test, so two threads cannot both find the SYNC due.
    conn->sync_sent_ = true;
    return true;
}

void vexa_send_sync_end(vexa_conn_t* conn, const char* fail_fmt)
{
    ov_debug("SENDING SYNC");
    long const r = vexa_core_send_sync(conn->core, 0);
    if (r >= 0) return;
    // Callers must have released the receive queue's lock by now, as vexa_try_sync does. Clearing
    // the mark lets a later check find the SYNC due again.
    ov_fifo_lock(conn->recv_q);
    conn->sync_sent_ = false;
    ov_fifo_release(conn->recv_q);
    if (r == -ENOTCONN || r == -ECONNABORTED) {
        ov_warn("%s: %d (%s)", "Failed to send SYNC signal", static_cast<int>(r), strerror(static_cast<int>(-r)));
    } else if (fail_fmt != nullptr) {
        ov_warn(fail_fmt, r, strerror(static_cast<int>(-r)));
    }
}

void vexa_try_sync(vexa_conn_t* conn, const char* fail_fmt)
{
    ov_fifo_lock(conn->recv_q);
    bool const due = vexa_sync_due(conn);
    ov_fifo_release(conn->recv_q);
    if (due) vexa_send_sync_end(conn, fail_fmt);
}
