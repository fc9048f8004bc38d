// Construction, tear-down and the state machine of the replicator.
#include "replicator_smm.hpp"

#include <cerrno>
#include <cstring>

#include "key_set.hpp"
#include "ov_abort.h"
#include "ov_convert.hpp"
#include "ov_exception.hpp"
#include "ov_init.h"
#include "ov_logger.hpp"
#include "ov_uuid.hpp"

namespace orvane {

using detail::to_ov;
using detail::uuid_equal;

// The value is set in the class; this definition gives the constant storage, which binding it to a
// reference or taking its address requires.
const int                                   ReplicatorSMM::MAX_PROTO_VER;
const ReplicatorSMM::Defaults&              ReplicatorSMM::defaults = repl_params::defaults;

namespace {

// An int key; the registry's conversion names the bad value.
int int_param(const ov::Config& conf, const std::string& key) { return conf.get<int>(key); }

// Reads the key twice: as text, so the error can quote what was configured, and as a number for
// the range check. The check must come before the cast, and a mode added outside BYPASS to NO_OOOC
// is refused until the bounds move.
CommitOrder::Mode commit_order_mode(const ov::Config& conf)
{
    const std::string& text = conf.get(ReplicatorSMM::Param::commit_order);
    int const          mode = conf.get<int>(ReplicatorSMM::Param::commit_order);
    if (mode < CommitOrder::BYPASS || mode > CommitOrder::NO_OOOC) {
        ov_throw_error(EINVAL) << "invalid value " << text << " for commit order mode";
    }
    return CommitOrder::Mode(mode);
}

// Runs from the constructor's initializer list, so it may depend on nothing but the registry,
// which init_config_ and parse_options_ have already been given.
TrxHandle::Params initial_trx_params(const ov::Config& conf)
{
    return TrxHandle::Params(conf.get(BASE_DIR), -1,
                             KeySet::version(conf.get(ReplicatorSMM::Param::key_format)),
                             TrxHandle::Defaults.record_set_ver_,
                             int_param(conf, ReplicatorSMM::Param::max_write_set_size));
}

ov::datetime::Period initial_causal_timeout(const ov::Config& conf)
{
    const std::string& text = conf.get(ReplicatorSMM::Param::causal_read_timeout);
    // Empty text never reaches the Period parser; it yields a default Period instead.
    return text.empty() ? ov::datetime::Period() : ov::datetime::Period(text);
}



} // namespace

// Reconciles the two positions; uuid is both input and output. With U:100 saved, a server at U:100
// gives 100, one at U:90 gives 90, and one at U:120 throws. A server with an undefined UUID and a
// negative seqno gives -1 and clears uuid.
xelt_seqno_t ReplicatorSMM::server_position(const xelt_gtid_t& server, xelt_uuid_t& uuid,
                                            xelt_seqno_t const seqno)
{
    bool const saved = !uuid_equal(uuid, XELT_UUID_UNDEFINED);
    if (uuid_equal(server.uuid, XELT_UUID_UNDEFINED)) {
        // A server that holds nothing has lost what the saved position names.
        if (server.seqno < 0 && saved && seqno >= 0) {
            log_warn << "The server holds no state, the saved state " << to_ov(uuid) << ":"
                     << seqno << " is not used: a full state transfer follows";
            // Cleared after the warning, which still has to print the old UUID. The caller's
            // variable changes too, so the position it goes on to store is undefined:-1.
            uuid = XELT_UUID_UNDEFINED;
            return -1;
        }
        // The saved position stands when the server names no history but gives a non-negative
        // seqno, or when no usable position was saved.
        return seqno;
    }
    // Without a saved history there is nothing to start from: a full transfer follows
    // whatever the server holds.
    if (!saved) return seqno;
    if (!uuid_equal(server.uuid, uuid)) {
        // With no saved position a full transfer replaces what the server holds.
        if (seqno < 0) return seqno;
        ov_throw_error(EINVAL) << "The server's position " << to_ov(server.uuid) << ":"
                               << server.seqno << " is of another history than the saved state "
                               << to_ov(uuid) << ":" << seqno
                               << ": refusing to start; remove " << ORVANE_STATE_FILE
                               << " to have the node take a full state transfer";
    }
    // The histories match but the saved state has no seqno, as is the case while a node runs, so
    // the server's is the only one to go by: U:-1 saved and U:90 on the server gives 90.
    if (seqno < 0) return server.seqno;
    if (server.seqno > seqno) {
        ov_throw_error(EINVAL) << "The server's position " << to_ov(server.uuid) << ":"
                               << server.seqno << " is ahead of the saved state " << to_ov(uuid)
                               << ":" << seqno
                               << ": the server committed what this node never ordered; "
                               << "refusing to start";
    }
    if (server.seqno < seqno) {
        // What the server lost must come back to it: the transfer starts from what it
        // has, not from what the saved state remembers.
        log_warn << "The server's position " << server.seqno << " is behind the saved state "
                 << to_ov(uuid) << ":" << seqno << ": starting from the server's";
        return server.seqno;
    }
    // Only equal positions get this far.
    return seqno;
}

// Built as the first member, so the server's logger is in place before any other component is
// constructed and can log.
ReplicatorSMM::InitLib::InitLib(xelt_log_cb_t const logger, xelt_pfs_instr_cb_t const pfs)
{
    // The interface's log levels are the library's (pinned at compile time), so the
    // server's logger can stand in for the library's sink.
    if (ov_init(reinterpret_cast<ov_log_cb_t>(logger), pfs) != 0) {
        ov_throw_error(EINVAL) << "Failed to install the server's callbacks";
    }
}

// Members are built in declaration order, and the arguments rely on it: proto_max_ and co_mode_
// read config_ after the options are parsed, vexa_ takes trovel_, and service_thd_ takes both.
// parse_options_ receives *this while most members do not exist yet, so it must not use them. If
// an initializer or the body throws, the members already built are destroyed in reverse order, but
// the destructor body does not run.
ReplicatorSMM::ReplicatorSMM(const xelt_init_args* const args)
    : init_lib_(args->logger_cb, args->pfs_instr_cb),
      config_(),
      init_config_(config_, args->node_address, args->data_dir),
      parse_options_(*this, config_, args->options),
      init_ssl_(config_),
      str_proto_ver_(-1),
      protocol_version_(-1),
      proto_max_(int_param(config_, Param::proto_max)),
      state_(S_CLOSED),
      state_now_(S_CLOSED),
      sst_state_(SST_NONE),
      co_mode_(commit_order_mode(config_)),
      state_file_(config_.get(BASE_DIR) + '/' + ORVANE_STATE_FILE),
      st_(state_file_),
      safe_to_bootstrap_(true),
      fields_(initial_trx_params(config_), initial_causal_timeout(config_)),
      uuid_(XELT_UUID_UNDEFINED),
      state_uuid_(XELT_UUID_UNDEFINED),
      state_uuid_str_(),
      cc_seqno_(-1),
      pause_seqno_(-1),
      app_ctx_(args->app_ctx),
      view_cb_(args->view_handler_cb),
      apply_cb_(args->apply_cb),
      commit_cb_(args->commit_cb),
      unordered_cb_(args->unordered_cb),
      sst_donate_cb_(args->sst_donate_cb),
      synced_cb_(args->synced_cb),
      abort_cb_(args->abort_cb),
      sst_donor_(),
      sst_uuid_(XELT_UUID_UNDEFINED),
      sst_seqno_(-1),
      sst_mutex_(XELT_PFS_INSTR_TAG_SST_MUTEX),
      sst_cond_(XELT_PFS_INSTR_TAG_SST_CONDVAR),
      sst_retry_sec_(1),
      sst_stored_(false),
      sst_rcode_(0),
      sst_unsafe_held_(false),
      sst_req_seqno_l_(-1),
      trovel_(config_, config_.get(BASE_DIR)),
      vexa_(config_, trovel_, proto_max_, args->proto_ver, args->node_name,
            args->node_incoming),
      service_thd_(vexa_, trovel_),
      slave_pool_(int(sizeof(TrxHandle)), 1024, "SlaveTrxHandle"),
      as_(nullptr),
      vexa_as_(slave_pool_, vexa_, *this, trovel_),
      ist_receiver_(config_, slave_pool_, args->node_address),
      ist_prepared_(false),
      ist_senders_(trovel_),
      wsdb_(),
      cert_(config_, service_thd_, trovel_),
      local_monitor_(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX,
                     XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR),
      apply_monitor_(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                     XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR),
      commit_monitor_(XELT_PFS_INSTR_TAG_COMMIT_MONITOR_MUTEX,
                      XELT_PFS_INSTR_TAG_COMMIT_MONITOR_CONDVAR),
      receivers_(0),
      replicated_(0),
      replicated_bytes_(0),
      keys_count_(0),
      keys_bytes_(0),
      data_bytes_(0),
      unrd_bytes_(0),
      local_commits_(0),
      local_rollbacks_(0),
      local_cert_failures_(0),
      local_replays_(0),
      causal_reads_(0),
      preordered_id_(0),
      incoming_list_(),
      incoming_mutex_(XELT_PFS_INSTR_TAG_INCOMING_MUTEX),
      xelt_stats_(),
      group_(&vexa_),
      local_params_(),
      local_params_mutex_()
{
    build_stats_vars(xelt_stats_);
    // Only now, with everything built, may a fatal stop reach the server.
    if (abort_cb_ != nullptr) ov_abort_register_cb(abort_cb_);

    // Must precede the first shift_to, which aborts on a change missing from the table.
    add_transitions();

    // Local order starts afresh with each instance, whatever position was saved; the apply and
    // commit monitors are placed at the saved or server position below.
    local_monitor_.set_initial_position(0);

    xelt_uuid_t  uuid;
    xelt_seqno_t seqno;
    // Also loads safe_to_bootstrap_, which update_state_uuid writes back below; without this read
    // first, the flag's initial true would overwrite the stored one.
    st_.get(uuid, seqno, safe_to_bootstrap_);

    if (args->state_id != nullptr) seqno = server_position(*args->state_id, uuid, seqno);

    log_debug << "End state: " << to_ov(uuid) << ":" << seqno << " #################";

    // From here on a single reconciled seqno goes to the saved state, cache, monitors and
    // certification, which have to agree on where the node starts.
    update_state_uuid(uuid, seqno);
    trovel_.seqno_reset(to_ov(uuid), seqno);
    cc_seqno_ = seqno;
    apply_monitor_.set_initial_position(seqno);
    // In BYPASS mode the commit monitor is left unplaced, and the apply monitor tells what was
    // last committed.
    if (co_mode_ != CommitOrder::BYPASS) commit_monitor_.set_initial_position(seqno);
    cert_.assign_initial_position(seqno, fields_.trx_version());
}

ReplicatorSMM::~ReplicatorSMM()
{
    log_debug << "dtor state: " << state();
    // There is no default case, so compilers that check enum switches can point out a newly added
    // state.
    switch (state()) {
    case S_CONNECTED:
    case S_JOINING:
    case S_JOINED:
    case S_SYNCED:
    case S_DONOR:
        close();
        // Done in the body, while trovel_, which the senders were built on, is still alive.
        ist_senders_.cancel();
        break;
    case S_CLOSED:
    case S_CLOSING: ist_senders_.cancel(); break;
    case S_DESTROYED: break;
    }
    // A connection whose receive loops never saw it close is closed by the backend's
    // own destructor; the members go in reverse order of construction.
}

// Each row is a from and to pair. Staying in S_CONNECTED needs its own row, since a change to the
// same state is checked like any other. A donor has no direct way to S_SYNCED and passes through
// S_JOINED first. From S_SYNCED, shutdown runs through S_CLOSING and S_CLOSED to S_DESTROYED,
// which has no way out.
void ReplicatorSMM::add_transitions()
{
    static const State table[][2] = {
        {S_CLOSED, S_DESTROYED},    {S_CLOSED, S_CONNECTED},   {S_CLOSING, S_CLOSED},
        {S_CONNECTED, S_CLOSING},   {S_CONNECTED, S_CONNECTED}, {S_CONNECTED, S_JOINING},
        {S_CONNECTED, S_JOINED},    {S_CONNECTED, S_DONOR},    {S_CONNECTED, S_SYNCED},
        {S_JOINING, S_CLOSING},     {S_JOINING, S_CONNECTED},  {S_JOINING, S_JOINED},
        {S_JOINED, S_CLOSING},      {S_JOINED, S_CONNECTED},   {S_JOINED, S_SYNCED},
        {S_JOINED, S_DONOR},        {S_SYNCED, S_CLOSING},     {S_SYNCED, S_CONNECTED},
        {S_SYNCED, S_DONOR},        {S_DONOR, S_CLOSING},      {S_DONOR, S_CONNECTED},
        {S_DONOR, S_JOINED},
    };
    // Adding or removing a row fails the build until this count is changed as well.
    static_assert(sizeof(table) / sizeof(table[0]) == 22, "22 allowed transitions");
    for (const auto& t : table) state_.add_transition(Transition(t[0], t[1]));
}

void ReplicatorSMM::shift_to(State const next)
{
    state_.shift_to(next); // aborts on a change the table does not allow
    // Mirrored only after the state machine accepts the change, so other threads may briefly read
    // the former state but never a refused one.
    state_now_ = next;
}

void ReplicatorSMM::abort()
{
    // The status is dropped because the process stops whether or not the connection closed
    // properly.
    close();
    ov_abort();
}

// The text form is rebuilt only when the UUID changes. Both start out undefined and empty, so an
// undefined UUID passed at construction leaves the text empty.
void ReplicatorSMM::update_state_uuid(const xelt_uuid_t& uuid, xelt_seqno_t const seqno)
{
    if (!uuid_equal(uuid, state_uuid_)) {
        state_uuid_ = uuid;
        ov_uuid_t o;
        std::memcpy(o.data, uuid.data, sizeof(o.data));
        // The buffer's 37 bytes hold the 36 characters of a printed UUID and the terminating null.
        ov_uuid_print(&o, state_uuid_str_, sizeof(state_uuid_str_));
    }
    // Stored even when the UUID is unchanged, because the seqno may differ.
    st_.set(uuid, seqno, safe_to_bootstrap_);
}

} // namespace orvane
