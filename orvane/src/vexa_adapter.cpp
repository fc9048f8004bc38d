/*
 * Turns the replicator's C++ arguments into the pointers, lengths and C strings of the vexa_*
 * functions, all working on the one connection held in `conn_`. Most results go back as plain
 * return codes, negative on error. Where an exception is thrown for a service error, the code's
 * sign is flipped first, so that the exception carries a positive error number. The connection
 * exists from construction on, but connect() is what opens it, and destruction closes it if needed
 * before freeing it.
 */
#include "vexa_adapter.hpp"

#include <cerrno>
#include <climits>
#include <sstream>

#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_logger.hpp"
#include "ov_sleep.hpp"
#include "vexa_conn.hpp"

namespace orvane {

namespace {

vexa_conn* create_conn(ov::Config& config, trovel::Trovel& cache, int repl_proto_ver,
                       int appl_proto_ver, const char* node_name, const char* node_incoming)
{
    vexa_conn* const c = vexa_create(reinterpret_cast<ov_config_t*>(&config),
                                     reinterpret_cast<trovel_t*>(&cache), node_name, node_incoming,
                                     repl_proto_ver, appl_proto_ver);
    // Logged before the null check, so the configuration is on record even when creating the
    // connection failed.
    std::ostringstream os;
    os << config;
    ov_info("Passing config to VEXA: %s", os.str().c_str());
    // Throwing from the member initializer means no Vexa object comes into being, so the
    // destructor never sees a null `conn_`.
    if (c == nullptr) ov_throw_fatal << "could not create vexa connection";
    return c;
}

} // namespace

Vexa::Vexa(ov::Config& config, trovel::Trovel& cache, int repl_proto_ver, int appl_proto_ver,
           const char* node_name, const char* node_incoming)
    : conn_(create_conn(config, cache, repl_proto_ver, appl_proto_ver, node_name, node_incoming))
{
}

Vexa::~Vexa()
{
    // A connection still open (its receive loops never saw it close) is closed here, so
    // that its receive thread is joined before the connection is freed: destroying an
    // open connection is refused and would leave that thread running.
    if (conn_->state.load() <= VEXA_CONN_OPEN) (void)vexa_close(conn_);
    (void)vexa_destroy(conn_);
}

long Vexa::set_arbitrator() { return vexa_set_arbitrator(conn_); }

ssize_t Vexa::connect(const std::string& cluster_name, const std::string& cluster_url, bool bootstrap)
{
    return vexa_open(conn_, cluster_name.c_str(), cluster_url.c_str(), bootstrap);
}

ssize_t Vexa::set_initial_position(const xelt_uuid_t& uuid, vexa_seqno_t seqno)
{
    // The service takes the seqno first and the UUID as raw bytes, the reverse of this method's
    // parameter order.
    return vexa_init(conn_, seqno, reinterpret_cast<const uint8_t*>(&uuid));
}

// The result is dropped because the interface returns nothing; a caller cannot learn from here
// whether the close succeeded.
void Vexa::close() { (void)vexa_close(conn_); }

ssize_t Vexa::recv(vexa_action& act) { return vexa_recv(conn_, &act); }

ssize_t Vexa::sendv(const WriteSetVector& actv, size_t act_len, vexa_act_type_t act_type, bool scheduled)
{
    // Takes the address of the first element unconditionally, so `actv` must hold at least one
    // buffer. `act_len` is passed separately from the buffers' own sizes.
    return vexa_sendv(conn_, &actv[0], act_len, act_type, scheduled);
}

ssize_t Vexa::send(const void* act, size_t act_len, vexa_act_type_t act_type, bool scheduled)
{
    // One contiguous action is presented as a list of a single buffer, which lets it share
    // vexa_sendv() with the scattered form. The descriptor lives on this stack frame, the bytes
    // remain the caller's.
    ov_buf const buf{act, static_cast<ssize_t>(act_len)};
    return vexa_sendv(conn_, &buf, act_len, act_type, scheduled);
}

ssize_t Vexa::replv(const WriteSetVector& actv, vexa_action& act, bool scheduled)
{
    return vexa_replv(conn_, &actv[0], &act, scheduled);
}

ssize_t Vexa::repl(vexa_action& act, bool scheduled)
{
    // `act` is both input and output. Its pointer and size are copied into `buf` first, so the
    // source description stays intact if the call overwrites `act`.
    ov_buf const buf{act.buf, act.size};
    return vexa_replv(conn_, &buf, &act, scheduled);
}

void Vexa::caused(vexa_seqno_t& seqno, ov::datetime::Date& wait_until)
{
    // The deadline is checked after a failed attempt, so the service is asked at least once even
    // if `wait_until` has already passed. With 3 ms left and -EAGAIN every time, it is asked about
    // four times, 1 ms apart, before ETIMEDOUT. Errors other than -EAGAIN end the loop at once.
    for (;;) {
        long const rc = vexa_caused(conn_, &seqno);
        if (rc >= 0) return;
        if (rc != -EAGAIN) ov_throw_error(static_cast<int>(-rc));
        // Compared with the calendar clock, so `wait_until` is an absolute wall-clock time, not a
        // duration.
        if (!(wait_until > ov::datetime::Date::calendar())) ov_throw_error(ETIMEDOUT);
        ov::sleep_for(ov::datetime::Period(1000000)); // 1 ms
    }
}

ssize_t Vexa::schedule() { return vexa_schedule(conn_); }

ssize_t Vexa::interrupt(ssize_t handle) { return vexa_interrupt(conn_, static_cast<long>(handle)); }

ssize_t Vexa::resume_recv() { return vexa_resume_recv(conn_); }

ssize_t Vexa::set_last_applied(vexa_seqno_t last_applied) { return vexa_set_last_applied(conn_, last_applied); }

ssize_t Vexa::request_state_transfer(int version, const void* req, ssize_t req_len, const std::string& sst_donor,
                                     const ov_uuid_t& ist_uuid, vexa_seqno_t ist_seqno, vexa_seqno_t* seqno_l)
{
    // `req_len` becomes unsigned here: it must not be negative, or it would turn into a huge
    // length.
    return vexa_request_state_transfer(conn_, version, req, static_cast<size_t>(req_len), sst_donor.c_str(),
                                       &ist_uuid, ist_seqno, seqno_l);
}

ssize_t Vexa::desync(vexa_seqno_t* seqno_l) { return vexa_desync(conn_, seqno_l); }

void Vexa::join(vexa_seqno_t seqno)
{
    // Zero and positive results count as success; a negative one is thrown with the seqno in the
    // message.
    long const rc = vexa_join(conn_, seqno);
    if (rc < 0) ov_throw_error(static_cast<int>(-rc)) << "vexa_join(" << seqno << ") failed";
}

vexa_seqno_t Vexa::local_sequence() { return vexa_local_sequence(conn_); }

void Vexa::get_stats(vexa_stats* stats) const { vexa_get_stats(conn_, stats); }

void Vexa::flush_stats() { vexa_flush_stats(conn_); }

void Vexa::get_status(ov::Status& status) const { vexa_get_status(conn_, status); }

void Vexa::param_set(const std::string& key, const std::string& value)
{
    // Three outcomes: 0 is success, 1 means the key is unknown and becomes NotFound so callers can
    // tell it from a bad value, and a negative code such as -EINVAL is thrown as EINVAL with key
    // and value in the text.
    long const rc = vexa_param_set(conn_, key.c_str(), value.c_str());
    if (rc == 0) return;
    if (rc == 1) throw ov::NotFound();
    ov_throw_error(static_cast<int>(-rc)) << "Setting '" << key << "' to '" << value << "' failed";
}

char* Vexa::param_get(const std::string&) const
{
    ov_throw_error(ENOSYS) << "Not implemented: " << "param_get";
    // Not reached, as the line above throws; it gives the function a return value on paper.
    return nullptr;
}

size_t Vexa::max_action_size() const { return INT_MAX; }

void Vexa::fetch_pfs_info(xelt_node_info_t* entries, uint32_t size) { vexa_fetch_pfs_info(conn_, entries, size); }

void Vexa::join_notification() { vexa_join_notification(conn_); }

} // namespace orvane
