/*
 * Plays the group for a lone node, with `mtx_` and `cond_` tying the calling threads together.
 * connect() and close() build a configuration record in `cc_`, and recv() hands it out and moves
 * `state_` at that moment, so the connection state follows delivery and not the request.
 * replicate() gives out numbers while the state is connected or synced. Delivered records,
 * generated seqno actions, replicated actions and local_sequence() all draw from the one local
 * counter. set_last_applied() raises a flag that a receiver later turns into a commit cut.
 */
#include "vexa_dummy.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"

namespace orvane {

namespace {

const char* const kNoName     = "not specified";
const char* const kNoIncoming = "not given";

} // namespace

DummyVexa::DummyVexa(ov::Config& config, trovel::Trovel& cache, int const repl_proto_ver,
                     int const appl_proto_ver, const char* const node_name,
                     const char* const node_incoming)
    : DummyVexa(&config, &cache, repl_proto_ver, appl_proto_ver, node_name, node_incoming)
{}

DummyVexa::DummyVexa() : DummyVexa(nullptr, nullptr, 1, 1, nullptr, nullptr) {}

// Starts in S_OPEN with no record waiting, so recv() answers -ENOTCONN until connect() queues one.
// The first replicated action gets global seqno 1 unless set_initial_position() changes the start.
DummyVexa::DummyVexa(ov::Config* const config, trovel::Trovel* const cache,
                     int const repl_proto_ver, int const appl_proto_ver,
                     const char* const node_name, const char* const node_incoming)
    : ovconf_(config),
      trovel_(cache),
      mtx_(XELT_PFS_INSTR_TAG_DUMMY_VEXA_MUTEX),
      cond_(XELT_PFS_INSTR_TAG_DUMMY_VEXA_CONDVAR),
      global_seqno_(0),
      local_seqno_(0),
      uuid_(),
      last_applied_(-1),
      state_(S_OPEN),
      cc_(nullptr),
      cc_size_(0),
      my_name_(node_name ? node_name : kNoName),
      incoming_(node_incoming ? node_incoming : kNoIncoming),
      repl_proto_ver_(repl_proto_ver),
      appl_proto_ver_(appl_proto_ver),
      report_last_applied_(false),
      closing_(false)
{
    (void)ovconf_; // kept for symmetry with the adapter over the real service; never read
    // A random history id, used unless set_initial_position() supplies another before the record
    // is built.
    ov_uuid_generate(&uuid_, nullptr, 0);
}

DummyVexa::~DummyVexa()
{
    // `cc_` is non-null here if a record was queued and never received; one already delivered
    // belongs to its receiver.
    ov::Lock lock(mtx_);
    ::free(cc_);
}

// The result waits in the single place `cc_`. A close() that follows connect() before any recv()
// therefore replaces the primary record, and the receiver sees just the departure.
ssize_t DummyVexa::generate_cc(bool const primary)
{
    // The member record: UUID text, name and address with their NULs, and the 8 bytes
    // of the member's lowest cached seqno that every member record ends with.
    size_t const size =
        sizeof(vexa_act_conf) +
        (primary ? OV_UUID_STR_LEN + my_name_.size() + incoming_.size() + 3 + 8 : 0);
    // With the placeholder name (13 characters) and address (9), the member record takes 13 + 9 +
    // 3 + 8 = 33 bytes on top of the UUID text; the 3 are the terminating NULs.
    vexa_act_conf* const cc = static_cast<vexa_act_conf*>(::malloc(size));

    ::free(cc_);
    cc_      = nullptr;
    cc_size_ = 0;
    // The old record is already gone at this point, so after a failure nothing is queued.
    if (cc == nullptr) return -ENOMEM;
    std::memset(cc, 0, size);

    if (primary) {
        cc->seqno          = global_seqno_.load();
        cc->conf_id        = 1;
        cc->uuid           = uuid_;
        cc->memb_num       = 1;
        cc->my_idx         = 0;
        // VexaActionSource turns this into S_JOINED; the SYNC that recv() delivers next completes
        // the move to synced.
        cc->my_state       = VEXA_NODE_STATE_JOINED;
        cc->repl_proto_ver = repl_proto_ver_;
        cc->appl_proto_ver = appl_proto_ver_;

        char* p = cc->data;
        // The length given includes room for the NUL, and the extra 1 steps over it to where the
        // name begins.
        p += ov_uuid_print(&uuid_, p, OV_UUID_STR_LEN + 1) + 1;
        std::memcpy(p, my_name_.c_str(), my_name_.size() + 1);
        p += my_name_.size() + 1;
        std::memcpy(p, incoming_.c_str(), incoming_.size() + 1);
        p += incoming_.size() + 1;
        int64_t const cached = -1; // nothing is known of the cache's low end
        // Copied bytewise because the strings before it have arbitrary lengths, which leaves `p`
        // unaligned.
        std::memcpy(p, &cached, sizeof(cached));
    } else {
        // The UUID and the protocol versions mean nothing here: left zero.
        cc->seqno    = -1;
        // This id together with zero members is what VexaActionSource::dispatch() recognises as
        // the node's own leave, upon which it calls close() again. The index of -1 is what makes
        // recv() enter S_CLOSED.
        cc->conf_id  = -1;
        cc->memb_num = 0;
        cc->my_idx   = -1;
        cc->my_state = VEXA_NODE_STATE_NON_PRIM;
    }

    cc_      = cc;
    cc_size_ = ssize_t(size);
    return cc_size_;
}

ssize_t DummyVexa::generate_seqno_action(vexa_action& act, vexa_act_type_t const type)
{
    // Heap memory, because VexaActionSource::release() returns SYNC and commit cut buffers with
    // free(). Allocating before taking the local seqno keeps a failure from leaving a gap in the
    // numbering.
    int64_t* const seqno = static_cast<int64_t*>(::malloc(sizeof(int64_t)));
    if (seqno == nullptr) return -ENOMEM;

    *seqno      = global_seqno_.load();
    act.buf     = seqno;
    act.size    = sizeof(*seqno);
    act.type    = type;
    act.seqno_l = ++local_seqno_;
    return act.size;
}

ssize_t DummyVexa::connect(const std::string&, const std::string&, bool)
{
    ov::Lock      lock(mtx_);
    ssize_t const ret = generate_cc(true);
    if (ret < 0) return ret;
    // Allows a later close() to queue a leave record again after a reconnect. `state_` is left
    // alone: until a receiver takes the record, replication is still refused.
    closing_ = false;
    cond_.signal();
    return 0;
}

ssize_t DummyVexa::set_initial_position(const xelt_uuid_t& uuid, vexa_seqno_t const seqno)
{
    ov::Lock lock(mtx_);
    // Both conditions must hold for either value to change. With seqno 41 the next replicated
    // action is numbered 42.
    if (std::memcmp(uuid.data, OV_UUID_NIL.data, sizeof(uuid.data)) != 0 && seqno >= 0) {
        std::memcpy(uuid_.data, uuid.data, sizeof(uuid_.data));
        global_seqno_ = seqno;
    }
    return 0;
}

void DummyVexa::close()
{
    log_info << "Closing DummyVexa";
    ov::Lock lock(mtx_);
    // The receive path closes again when it sees the node leave; a second record would
    // reach a replicator that has already left.
    if (closing_) return;
    // Set just when the record was queued, so that after a failed allocation another close() can
    // try again.
    if (generate_cc(false) > 0) closing_ = true;
    // All receivers must wake: one takes the record and sets S_CLOSED, and the others then find
    // that state and return 0. A single signal would leave them waiting.
    cond_.broadcast();
}

ssize_t DummyVexa::recv(vexa_action& act)
{
    act.seqno_g = -1;
    act.seqno_l = -1;

    ov::Lock lock(mtx_);
    // Conditions are tested again after each wait, since another receiver may have taken what the
    // wake-up was for.
    for (;;) {
        if (cc_ != nullptr) {
            act.buf     = cc_;
            act.size    = cc_size_;
            act.type    = VEXA_ACT_CONF;
            act.seqno_l = ++local_seqno_;

            const vexa_act_conf* const cc = static_cast<const vexa_act_conf*>(cc_);
            // The index in the record decides: 0 from connect() gives S_CONNECTED, -1 from close()
            // gives S_CLOSED.
            state_   = cc->my_idx >= 0 ? S_CONNECTED : S_CLOSED;
            // Clearing the pointer passes ownership to the caller; otherwise generate_cc() or the
            // destructor would free the buffer a second time.
            cc_      = nullptr;
            cc_size_ = 0;
            return act.size;
        }
        if (state_ == S_CONNECTED) {
            ssize_t const ret = generate_seqno_action(act, VEXA_ACT_SYNC);
            // Advanced after success, so a failed allocation leaves the SYNC due for the next
            // call.
            if (ret > 0) state_ = S_SYNCED;
            return ret;
        }
        if (report_last_applied_) {
            // A flag and not a count: several reports made before a receiver gets here yield one
            // commit cut.
            report_last_applied_ = false;
            return generate_seqno_action(act, VEXA_ACT_COMMIT_CUT);
        }
        if (state_ == S_CLOSED) return 0;
        if (state_ == S_OPEN) return -ENOTCONN;

        lock.wait(cond_);
    }
}

ssize_t DummyVexa::sendv(const WriteSetVector&, size_t, vexa_act_type_t, bool)
{
    return -ENOSYS;
}

ssize_t DummyVexa::send(const void*, size_t, vexa_act_type_t, bool) { return -ENOSYS; }

ssize_t DummyVexa::replicate(const ov_buf* const bufs, size_t const n, vexa_action& act)
{
    act.seqno_g = -1;
    act.seqno_l = -1;

    // The copy is made before the action is numbered and outside the mutex, so that a
    // failed allocation consumes no seqno and senders copy in parallel.
    void* copy = nullptr;
    if (trovel_ != nullptr && act.size > 0) {
        // The cache's malloc is given an int, so a larger size would not survive the conversion.
        if (act.size > INT_MAX) return -EMSGSIZE;
        copy = trovel_->malloc(int(act.size));
        if (copy == nullptr) return -ENOMEM;

        uint8_t* dst  = static_cast<uint8_t*>(copy);
        ssize_t  left = act.size;
        for (size_t i = 0; i < n && left > 0; ++i) {
            // Never copies past act.size: for a size of 10 and buffers of 6 and 8 bytes, it takes
            // 6 and then 4.
            ssize_t const len = bufs[i].size < left ? bufs[i].size : left;
            std::memcpy(dst, bufs[i].ptr, size_t(len));
            dst += len;
            left -= len;
        }
    }

    {
        ov::Lock lock(mtx_);
        // Both numbers are taken under one lock, so two concurrent senders get global and local
        // seqnos in the same order.
        if (state_ == S_CONNECTED || state_ == S_SYNCED) {
            act.seqno_g = ++global_seqno_;
            act.seqno_l = ++local_seqno_;
        }
    }

    // Numbers handed out above are positive, so the -1 set at the start still means the state did
    // not allow replication.
    if (act.seqno_g < 0) {
        // Closed meanwhile, or never connected: the copy goes back unnumbered.
        if (copy != nullptr) trovel_->free(copy);
        ov::Lock lock(mtx_);
        return state_ == S_OPEN ? -ENOTCONN : -EBADFD;
    }

    // Replaced after success, so on failure the caller's pointer is untouched. It also has to
    // follow the copy, because repl() passes act.buf itself as the source.
    if (copy != nullptr) act.buf = copy;
    return act.size;
}

ssize_t DummyVexa::replv(const WriteSetVector& actv, vexa_action& act, bool)
{
    // An empty vector has no first element to point at; a null pointer with count 0 is fine, as
    // the copy loop then never runs.
    return replicate(actv.size() > 0 ? &actv[0] : nullptr, actv.size(), act);
}

ssize_t DummyVexa::repl(vexa_action& act, bool)
{
    ov_buf const buf = {act.buf, act.size};
    return replicate(&buf, 1, act);
}

void DummyVexa::caused(vexa_seqno_t& seqno, ov::datetime::Date&)
{
    seqno = global_seqno_.load();
}

ssize_t DummyVexa::interrupt(ssize_t const handle)
{
    log_debug << "No sender waits under handle " << handle;
    return -ESRCH;
}

ssize_t DummyVexa::set_last_applied(vexa_seqno_t const last_applied)
{
    ov::Lock lock(mtx_);
    last_applied_        = last_applied;
    report_last_applied_ = true;
    // One receiver is enough, because a single commit cut becomes due.
    cond_.signal();
    return 0;
}

ssize_t DummyVexa::request_state_transfer(int, const void*, ssize_t, const std::string&,
                                          const ov_uuid_t&, vexa_seqno_t,
                                          vexa_seqno_t* const seqno_l)
{
    *seqno_l = -1;
    return -ENOSYS;
}

ssize_t DummyVexa::desync(vexa_seqno_t* const seqno_l)
{
    *seqno_l = -1;
    return -ENOTCONN;
}

void DummyVexa::join(vexa_seqno_t) { ov_throw_error(ENOTCONN); }

vexa_seqno_t DummyVexa::local_sequence()
{
    ov::Lock lock(mtx_);
    // Each call uses up a number that recv() and replicate() will then skip, so the caller has to
    // account for that place in the local order.
    return ++local_seqno_;
}

void DummyVexa::get_stats(vexa_stats* const stats) const { std::memset(stats, 0, sizeof(*stats)); }

size_t DummyVexa::max_action_size() const { return INT_MAX; }

} // namespace orvane
