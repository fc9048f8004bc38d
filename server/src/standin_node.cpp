/*
 * Runs one node of a replicated key/value store: it rebuilds the table from the commit log, gives
 * the recovered position to the replication provider, joins the group, and commits both its own
 * workload transactions and the write sets the provider delivers through callbacks. run() sets the
 * order: journal, provider, synced state, client threads, teardown, then a check of the log
 * against the table. Both commit paths change the table inside the commit order and flush the log
 * outside it. Row locks keep clients and appliers apart, and state_mutex_ guards the state that
 * the waiting loops watch.
 */
#include "standin_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace standin {

using Clock = std::chrono::steady_clock;

namespace {

// Bound on the wait for the node to become SYNCED after connect.
constexpr std::chrono::seconds kSyncTimeout{60};

// Bound on one snapshot, from the request to the last byte.
constexpr std::chrono::milliseconds kSnapshotTimeout{30000};

// The one table all keys belong to: the first key part.
constexpr char kTableName[] = "kv";

// Declared ahead so that the two overloads below can forward to it; data must point at 16 readable
// bytes.
std::string uuid_text(const unsigned char* data);

std::string uuid_text(const xelt_uuid_t& u) { return uuid_text(u.data); }

std::string uuid_text(const GroupUuid& u) { return uuid_text(u.data()); }

std::string uuid_text(const unsigned char* d)
{
    // 32 hex digits, 4 dashes and the terminating zero make 37.
    char buf[37];
    std::snprintf(buf, sizeof(buf),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11],
                  d[12], d[13], d[14], d[15]);
    return buf;
}

// on_view also uses the result as the node's state for a view that is not primary, so these words
// must stay distinct from "synced", "primary" and "local", in which client_loop starts
// transactions.
const char* view_status_name(xelt_view_status_t s)
{
    switch (s) {
    case XELT_VIEW_PRIMARY: return "primary";
    case XELT_VIEW_NON_PRIMARY: return "non-primary";
    case XELT_VIEW_DISCONNECTED: return "disconnected";
    default: return "unknown";
    }
}

// Takes an existing directory as it is, without touching its mode, and creates a missing one for
// this user alone. Just the last path component is made: with a missing parent mkdir fails, and
// that becomes a Failure.
void ensure_dir(const std::string& dir)
{
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw Failure("data directory '" + dir + "' is not a directory");
        return;
    }
    if (::mkdir(dir.c_str(), 0700) != 0)
        throw Failure("cannot create data directory '" + dir + "': " + std::strerror(errno));
}

} // namespace

// What on_apply and on_commit share: the first gathers rows in pending, the second turns them into
// one table commit or drops them. Each applier thread and each client has a Context of its own, so
// its fields need no lock.
struct Node::Context {
    Node*            node;
    std::vector<Row> pending; // rows of the write set being applied
    bool             bad_row = false;
    // Null means that on_apply takes no locks. on_commit frees locks only for an owner marked as
    // an applier.
    LockOwner*       owner   = nullptr; // whose row locks applying takes
};

// One workload thread with its state. run() holds it by unique_ptr, so the addresses that
// ctx.owner and the thread keep stay valid while clients_ grows. The latencies belong to the
// thread until it is joined; then run() merges them.
struct Node::Client {
    unsigned            index;
    Context             ctx;
    std::thread         thread;
    std::vector<double> latencies_us;
    LockOwner           owner;
};

namespace {

// How long an applier waits for a row: past it the node cannot apply and says so.
constexpr std::chrono::seconds kApplierLockWait{60};

// Builds row keys such as acct7 or ctr0; record_counter_ack counts on the ctr prefix being three
// characters long.
std::string keyed(const char* prefix, std::uint64_t n) { return prefix + std::to_string(n); }

} // namespace

// The callback given to locks_ asks the provider to abort a transaction by its id. replicated_trx
// puts the lock owner's trx_id into the provider's handle, so both sides mean the same transaction
// by one number.
Node::Node(Options opts, std::ostream& out)
    : opts_(std::move(opts)), out_(out), state_("initialized"), start_seqno_(-1),
      have_start_(false), applier_ended_(false), stop_clients_(false), stopping_(false),
      clients_running_(0), tickets_(0), next_trx_id_(1), commits_(0), applied_(0), failed_(0),
      cert_failures_(0), replays_(0), started_(false), workload_done_(false),
      locks_([this](std::uint64_t victim) {
          // With replication off there is no provider, and so nothing to abort.
          if (!provider_) return;
          xelt_t& t = provider_->table();
          xelt_status_t const st = t.abort_pre_commit(&t, -1, victim);
          if (st != XELT_OK)
              say("abort of transaction " + std::to_string(victim) + " answered " +
                  status_name(st) + " (" + std::to_string(int(st)) + ")");
      })
{
    // Before C++20 new[] leaves such atomics without a value, so the loop stores the zeros before
    // any thread can count.
    counter_acks_.reset(new std::atomic<std::uint64_t>[opts_.counters]);
    for (std::uint64_t i = 0; i < opts_.counters; ++i) counter_acks_[i] = 0;
}

// Also covers a run() that threw before its own teardown; after a normal run the steps find
// nothing left to do. The workload threads call into the provider, so they are joined before
// stop_provider destroys it.
Node::~Node()
{
    stop_clients_ = true;
    for (auto& c : clients_)
        if (c->thread.joinable()) c->thread.join();
    if (causal_thread_.joinable()) causal_thread_.join();
    stop_provider();
    // The table was given a raw pointer to the journal that journal_ owns; it is taken back before
    // the members are destroyed.
    table_.attach(nullptr);
    if (acked_fd_ >= 0) ::close(acked_fd_);
    if (counters_fd_ >= 0) ::close(counters_fd_);
    if (causal_fd_ >= 0) ::close(causal_fd_);
}

// Brings the table back from commits.log and opens the node's files. The order is binding: scan
// and restore, judge how the log ended, put a damaged file aside, and only then construct
// CommitLog, which cuts the file back to its whole records. A damaged log ends in a Failure unless
// log_damage is "sound".
void Node::open_journal()
{
    ensure_dir(opts_.data_dir);
    std::string const path   = opts_.data_dir + "/commits.log";
    // Made beside the log once the log is: a log that is gone while its marker is
    // there was lost, not never written.
    std::string const marker = opts_.data_dir + "/commits.kept";
    // The visitor fills the table while the file is read, so when the verdict is judged the table
    // already holds every whole record. Going on from a torn or damaged log therefore needs no
    // second read.
    LogScan           scan   = scan_log(path, [this](const GroupUuid& u, Commit&& c,
                                                  std::uint64_t d) { table_.restore_one(u, std::move(c), d); });
    struct stat st{};
    // A missing file alone reads as an empty log, as on a first start. With the marker there the
    // verdict is replaced, so that the damage branch below decides whether the node may start.
    if (!scan.exists && ::stat(marker.c_str(), &st) == 0)
        scan.verdict = Verdict{Verdict::kDamaged, 0, 0,
                               "the file is missing, while its marker '" + marker + "' is there"};
    // A torn tail does not stop the start: a commit is acknowledged only after its flush has
    // returned, so a record that a kill cut short had not been promised to anyone.
    if (scan.verdict.end == Verdict::kTorn)
        say("commit log: its last record was cut short (" + scan.verdict.text() +
            "): cut back to the " + std::to_string(scan.records) + " whole record(s) before it");
    if (scan.verdict.end == Verdict::kDamaged) {
        std::string const what =
            "commit log '" + path + "' is damaged: " + scan.verdict.text() + "; " +
            std::to_string(scan.records) + " whole record(s) before it" +
            (scan.records > 0 ? " (up to position " + std::to_string(scan.last_seqno) + ")" : "");
        if (opts_.log_damage != "sound")
            throw Failure(what + "; not starting (--log-damage sound starts from them, the "
                                 "damaged file kept aside)");
        // The damaged file is kept for a look; the node goes on from what is sound and
        // tells the provider that position, never a later one.
        std::string const aside = path + ".damaged";
        // The copy has to be made before CommitLog opens the path below, since that cuts the
        // damaged part away. A log that is missing leaves nothing to copy.
        if (scan.exists) {
            std::ifstream in(path, std::ios::binary);
            std::ofstream out(aside, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
            if (!out) throw Failure(what + "; cannot keep the damaged file as '" + aside + "'");
        }
        say(what + "; starting from them (--log-damage sound), the damaged file kept as '" +
            aside + "'");
        // Makes start_provider compare the provider's own position with the table's before it
        // connects.
        started_from_less_ = true;
    }
    if (scan.version == 1 && scan.records > 0)
        say("commit log: " + std::to_string(scan.records) +
            " record(s) of the first format, rewritten in the current one");
    // Kept for start_provider, which takes the group's uuid and the record count from it.
    recovered_ = scan;
    journal_   = std::make_unique<CommitLog>(path, &scan);
    // Creating the marker after the log matters for a stop in between: a log without its marker is
    // accepted at the next start, while a marker without its log would be judged as a loss.
    if (::stat(marker.c_str(), &st) != 0) {
        int const fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw Failure("cannot create '" + marker + "': " + std::strerror(errno));
        ::close(fd);
    }
    table_.attach(journal_.get());
    if (!opts_.acked_log.empty()) {
        // O_APPEND keeps the lines of earlier runs and puts those of this run after them.
        acked_fd_ = ::open(opts_.acked_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (acked_fd_ < 0)
            throw Failure("cannot open '" + opts_.acked_log + "': " + std::strerror(errno));
        std::string const counters = opts_.acked_log + ".counters";
        counters_fd_ = ::open(counters.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (counters_fd_ < 0)
            throw Failure("cannot open '" + counters + "': " + std::strerror(errno));
    }
    if (!opts_.causal_log.empty()) {
        causal_fd_ = ::open(opts_.causal_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (causal_fd_ < 0)
            throw Failure("cannot open '" + opts_.causal_log + "': " + std::strerror(errno));
    }
    if (scan.records > 0)
        say("commit log: " + std::to_string(scan.records) + " record(s), position " +
            uuid_text(scan.uuid) + ":" + std::to_string(table_.last_seqno()) + ", digest " +
            digest_text(scan.digest));
}

// Holds out_mutex_ for the whole line so that lines of different threads do not mix, and std::endl
// flushes each one. It takes no other lock of the node, so replicated_trx may call it while
// holding error_mutex_.
void Node::say(const std::string& line) const
{
    std::lock_guard<std::mutex> lock(out_mutex_);
    out_ << "orvane-server: " << line << std::endl;
}

// Changes the state under the lock, then wakes the waiters and reports outside it:
// write_status_file reaches status_line, which takes state_mutex_ again and would deadlock. For
// the same reason a caller must not hold that mutex. Setting the state the node already has does
// nothing.
void Node::set_state(const std::string& s)
{
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (state_ == s) return;
        state_ = s;
    }
    state_cond_.notify_all();
    say("state: " + s);
    write_status_file();
}

// Copies the state under the lock and reads the counters and the table afterwards, so one line may
// mix slightly different moments. The rate is the average since the workload began: 500 commits
// after 20 s give 25.0/s. The time is the steady clock's, good for differences between lines but
// not a date.
std::string Node::status_line() const
{
    std::string  state;
    std::int64_t seqno;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        state = state_;
    }
    seqno = table_.last_seqno();
    double const secs =
        started_ ? std::chrono::duration<double>(Clock::now() - t0_).count() : 0.0;
    std::uint64_t const commits = commits_.load();
    double const        now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    char                buf[288];
    std::snprintf(buf, sizeof(buf),
                  "state=%s commits=%" PRIu64 " applied=%" PRIu64 " failed=%" PRIu64
                  " rate=%.1f/s seqno=%" PRId64 " digest=%s workload=%s members=%d time=%.3f",
                  state.c_str(), commits, applied_.load(), failed_.load(),
                  secs > 0 ? double(commits) / secs : 0.0, seqno,
                  digest_text(table_.digest()).c_str(),
                  workload_done_ ? "done" : started_ ? "running" : "waiting",
                  members_.load(), now);
    return buf;
}

// A temporary file that cannot be opened leaves the previous status file in place, without a
// report. status_file_mutex_ keeps two threads from writing the same temporary file; status_line
// takes state_mutex_ inside it, so a caller must hold neither.
void Node::write_status_file() const
{
    if (opts_.status_file.empty()) return;
    std::lock_guard<std::mutex> lock(status_file_mutex_);
    // Written beside and renamed over, so a reader never sees half a line.
    std::string const tmp = opts_.status_file + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        if (!f) return;
        f << status_line() << '\n';
        if (!f) return;
    }
    (void)std::rename(tmp.c_str(), opts_.status_file.c_str());
}

// ---- callbacks ---------------------------------------------------------------------

xelt_cb_status_t Node::on_view(void* app_ctx, void*, const xelt_view_info_t* view,
                               const char*, size_t, void** sst_req, size_t* sst_req_len)
{
    // app_ctx is the Node that start_provider passed in. The view updates the member count, the
    // donor host list, the group's uuid and the node's state, and at the end the state request is
    // made for the provider.
    auto* const node = static_cast<Node*>(app_ctx);
    if (view == nullptr) return XELT_CB_FAILURE;
    std::string const uuid = uuid_text(view->state_id.uuid);
    std::ostringstream os;
    os << "view: " << view_status_name(view->status) << ", " << view->memb_num
       << " member(s), this node " << view->my_idx << ", position " << uuid << ":"
       << view->state_id.seqno;
    node->say(os.str());
    node->members_ = view->memb_num;
    if (view->status == XELT_VIEW_PRIMARY) {
        // The hosts a snapshot may go to: the members' own addresses.
        std::vector<std::string> hosts;
        for (int i = 0; i < view->memb_num; ++i) {
            std::string const in(view->members[i].incoming);
            // Cuts at the last colon, so host:port gives host; without a colon rfind returns npos
            // and the whole text is kept.
            hosts.push_back(in.substr(0, in.rfind(':')));
        }
        // Built aside and moved in under the lock, which on_donate holds while it copies the list.
        std::lock_guard<std::mutex> lock(node->donors_mutex_);
        node->member_hosts_ = std::move(hosts);
    }
    if (view->status == XELT_VIEW_PRIMARY) {
        {
            std::lock_guard<std::mutex> lock(node->state_mutex_);
            node->uuid_ = uuid;
            GroupUuid g;
            std::memcpy(g.data(), view->state_id.uuid.data, g.size());
            node->table_.set_uuid(g);
            // Only the first primary view sets the starting position, so the report's start_seqno
            // does not move when a later view forms.
            if (!node->have_start_) {
                node->start_seqno_ = view->state_id.seqno;
                node->have_start_  = true;
            }
        }
        // A member that had the group's state and finds no gap in the new view keeps it.
        bool keep_synced;
        {
            // Read under the lock but acted on after its release, because set_state and
            // write_status_file take state_mutex_ themselves.
            std::lock_guard<std::mutex> lock(node->state_mutex_);
            keep_synced = node->state_ == "synced" && !view->state_gap;
        }
        // When the state is kept, the member count may still have changed, so the status file is
        // written anew.
        if (!keep_synced) node->set_state("primary");
        else node->write_status_file();
    } else {
        // Clients start no new transaction in such a state; client_loop waits until it changes.
        node->set_state(view_status_name(view->status));
    }
    if (sst_req != nullptr && sst_req_len != nullptr) {
        // Only known methods are ever asked for; "none" asks for no snapshot at all.
        std::string request = node->opts_.sst_method;
        // size() does not count a string's own terminating zero. Pushing one makes it part of the
        // request, so that it is copied along and covered by the length.
        request.push_back('\0');
        // The receiver is started only when there is a gap to fill and the method is the socket
        // one; its request then replaces the plain method name.
        if (view->state_gap && request_method(request.data(), request.size()) == kSocketMethod) {
            try {
                request = node->start_joiner();
            } catch (const std::exception& e) {
                node->say(std::string("cannot ask for a snapshot: ") + e.what());
                return XELT_CB_FAILURE;
            }
        }
        // Comes from malloc because the buffer passes to the provider through a C interface;
        // nothing here frees it.
        void* const req = std::malloc(request.size());
        if (req == nullptr) return XELT_CB_FAILURE;
        std::memcpy(req, request.data(), request.size());
        *sst_req     = req;
        *sst_req_len = request.size();
    }
    return XELT_CB_SUCCESS;
}

// Decodes rows and gathers them in ctx->pending; the table is not touched before on_commit. Rows
// are appended, so several calls before one commit add up. During a replay the owner is the
// client's own, which still holds its row locks from before.
xelt_cb_status_t Node::on_apply(void* recv_ctx, const void* data, size_t size, uint32_t,
                                const xelt_trx_meta_t* meta)
{
    auto* const      ctx = static_cast<Context*>(recv_ctx);
    std::vector<Row> rows;
    if (!decode_rows(data, size, rows)) {
        ctx->node->say("cannot apply write set " +
                       std::to_string(meta ? meta->gtid.seqno : -1) + ": its " +
                       std::to_string(size) + " byte(s) of rows do not read");
        ctx->bad_row = true;
        return XELT_CB_FAILURE;
    }
    for (Row& row : rows) {
        // The row is this write set's until it commits: a client transaction holding it
        // is aborted, and no client reads it half-applied.
        if (ctx->owner != nullptr &&
            ctx->node->locks_.lock(*ctx->owner, row.key, Clock::now() + kApplierLockWait) !=
                RowLocks::kGranted) {
            ctx->node->say("cannot apply write set " +
                           std::to_string(meta ? meta->gtid.seqno : -1) + ": row '" + row.key +
                           "' stayed locked for " + std::to_string(kApplierLockWait.count()) +
                           " s");
            // Rows already locked and gathered stay as they are here; the rollback call of
            // on_commit drops them and frees an applier's locks.
            return XELT_CB_FAILURE;
        }
        ctx->pending.push_back(std::move(row));
    }
    return XELT_CB_SUCCESS;
}

// Finishes what on_apply gathered: enter the commit order, commit to the table, free the row
// locks, leave the order, flush. The table changes while the order is held, so that it sees
// positions in sequence; the flush comes last because it may wait for the file.
xelt_cb_status_t Node::on_commit(void* recv_ctx, const void* trx_handle, uint32_t flags,
                                 const xelt_trx_meta_t* meta, xelt_bool_t*, xelt_bool_t commit)
{
    auto* const ctx  = static_cast<Context*>(recv_ctx);
    Node* const node = ctx->node;
    // False during a client's replay: that owner keeps its locks until workload_trx or extras_loop
    // releases them.
    bool const applier = ctx->owner != nullptr && ctx->owner->applier;
    if (!commit) { // the provider rolls back a failed apply attempt and tries again
        ctx->pending.clear();
        ctx->bad_row = false;
        if (applier) node->locks_.release_all(*ctx->owner);
        return XELT_CB_SUCCESS;
    }
    xelt_t& t = node->provider_->table();
    void* const h = const_cast<void*>(trx_handle);
    // A null handle is a write set the provider orders itself (replay, isolation).
    if (h != nullptr) {
        xelt_status_t const st = t.applier_pre_commit(&t, h);
        if (st != XELT_OK) {
            node->say(std::string("applier pre-commit failed: ") + status_name(st));
            ctx->pending.clear();
            if (applier) node->locks_.release_all(*ctx->owner);
            return XELT_CB_FAILURE;
        }
    }
    // A mark of 0 names no record, so a write set with the rollback flag or without meta leaves
    // the flush below nothing to wait for.
    std::uint64_t mark = 0;
    if ((flags & XELT_FLAG_ROLLBACK) == 0 && meta != nullptr)
        mark = node->table_.commit(meta->gtid.seqno, std::move(ctx->pending));
    ctx->pending.clear();
    // Committed: the rows are free again (a replaying client frees its own at its end).
    if (applier) node->locks_.release_all(*ctx->owner);
    // Counted only with a handle: a client's replay comes without one, and replicated_trx counts
    // it as a commit and a replay.
    if (h != nullptr) {
        ++node->applied_;
        (void)t.applier_post_commit(&t, h);
    }
    // Out of the commit order, so that the commits behind it share the journal's write.
    node->table_.flush(mark);
    return XELT_CB_SUCCESS;
}

// Answers a joiner's state request. The transfer runs on a thread of its own and reports through
// sst_sent, so the callback returns without waiting for it. With bypass no rows are sent; the
// joiner is told to keep what it has.
xelt_cb_status_t Node::on_donate(void* app_ctx, void*, const void* request, size_t len,
                                 const xelt_gtid_t* state_id, const char*, size_t,
                                 xelt_bool_t bypass)
{
    auto* const node = static_cast<Node*>(app_ctx);
    if (state_id == nullptr) return XELT_CB_FAILURE;
    std::string const method = request_method(request, len);
    // Copied because the thread started below can outlive this call, and with it the object behind
    // state_id.
    xelt_gtid_t const gtid   = *state_id;
    if (method != kSocketMethod) {
        // Only the incremental part (bypass) needs nothing of this server; a snapshot of a
        // method it does not know is refused, never run.
        int const rcode = bypass ? 0 : -ENOTSUP;
        node->say(bypass ? "donating by incremental transfer only"
                         : "refusing to donate a snapshot by method '" + method + "'");
        std::lock_guard<std::mutex> lock(node->donors_mutex_);
        // provider_ outlives this thread: stop_provider joins the donors before it resets the
        // provider.
        node->donors_.emplace_back([node, gtid, rcode] {
            xelt_t& t = node->provider_->table();
            (void)t.sst_sent(&t, &gtid, rcode);
        });
        return XELT_CB_SUCCESS;
    }
    std::string const req(static_cast<const char*>(request), len);
    std::lock_guard<std::mutex> lock(node->donors_mutex_);
    std::vector<std::string> const members = node->member_hosts_;
    // One unit is used up per whole snapshot, under donors_mutex_, while a bypass leaves the count
    // alone. With a count of 2 the first two snapshots are damaged and the third is not.
    bool const damage = !bypass && node->damage_left_ > 0;
    if (damage) --node->damage_left_;
    node->donors_.emplace_back([node, gtid, req, bypass, members, damage] {
        Snapshot  sent;
        GroupUuid group;
        std::memcpy(group.data(), gtid.uuid.data, group.size());
        // The result is 0 or a negative errno. The group's uuid is handed over for a bypass alone;
        // a null pointer asks for the table's rows.
        int const rc = send_snapshot(req.data(), req.size(), node->table_, kSnapshotTimeout,
                                     &sent, bypass ? &group : nullptr, gtid.seqno, members,
                                     damage);
        // Starts as the position the provider named. A whole snapshot replaces it with the
        // position the table was copied at, which may be a later one since commits can go on
        // meanwhile.
        xelt_gtid_t at = gtid;
        if (bypass) {
            // The joiner waits on its socket: told to keep its own state, it goes on by
            // incremental transfer.
            node->say(rc == 0 ? std::string("donating by incremental transfer only")
                              : "could not tell the joiner to keep its state: " +
                                    std::string(std::strerror(-rc)));
        } else if (rc == 0) {
            std::memcpy(at.uuid.data, sent.uuid.data(), sizeof(at.uuid.data));
            at.seqno = sent.seqno;
            node->say(std::string(damage ? "donated a damaged snapshot" : "donated a snapshot") +
                      " at position " + uuid_text(sent.uuid) + ":" +
                      std::to_string(sent.seqno) + " (" + std::to_string(sent.rows.size()) +
                      " row(s))" + (damage ? " (--damage-snapshots)" : ""));
        } else {
            node->say("snapshot donation failed: " + std::string(std::strerror(-rc)));
        }
        xelt_t& t = node->provider_->table();
        (void)t.sst_sent(&t, &at, rc);
    });
    return XELT_CB_SUCCESS;
}

// Sets up the receiver and takes its request before the thread starts, so the donor is given a
// listener that exists. The thread then waits for the donor, loads rows or keeps the node's own
// state, and tells the provider the outcome. A receiver that cannot be made throws, which on_view
// turns into a failed callback.
std::string Node::start_joiner()
{
    // The flag is set before the join so that an earlier thread leaves take_further_notices, and
    // cleared only after it, so that the new thread does not take its own transfer for finished.
    transfer_over_ = true; // an earlier attempt's listener goes
    if (joiner_.joinable()) joiner_.join();
    transfer_over_ = false;
    // On this node's own address when it has one of its own (not the loopback that
    // members on one machine share), so that a donor elsewhere can reach it.
    std::string host = "127.0.0.1";
    // Only a literal IPv4 address passes inet_pton here; a host name, an IPv6 address or an empty
    // option leaves the loopback in place.
    std::string const in = opts_.incoming.substr(0, opts_.incoming.rfind(':'));
    in_addr ip{};
    if (!in.empty() && ::inet_pton(AF_INET, in.c_str(), &ip) == 1) host = in;
    // Shared ownership keeps the receiver alive in the thread after this function has returned.
    auto receiver = std::make_shared<SnapshotReceiver>(host);
    std::string const request = receiver->request();
    say("asking for a snapshot by method '" + std::string(kSocketMethod) + "'");
    joiner_ = std::thread([this, receiver] {
        xelt_gtid_t at{};
        int         rc   = 0;
        // Set when a notice came instead of rows; only then does the thread stay on for further
        // notices.
        bool        kept = false;
        try {
            // Gives a snapshot or, marked by a negative seqno, the notice to keep the own state; a
            // failure is thrown. stop_provider sets stopping_ before it joins this thread, which
            // lets the wait end early.
            Snapshot const s = receiver->receive(kSnapshotTimeout, &stopping_);
            if (s.seqno < 0) {
                // The donor sends none: this node's own state is where the group's
                // incremental transfer starts.
                Snapshot own;
                table_.snapshot(own.uuid, own.rows, own.seqno, own.digest);
                // An all-zero uuid marks a table that belongs to no group so far, so it takes the
                // uuid that came with the notice.
                if (own.uuid == GroupUuid{}) table_.set_uuid(s.uuid);
                kept_position(own.uuid, own.seqno, s.uuid);
                std::memcpy(at.uuid.data, own.uuid.data(), sizeof(at.uuid.data));
                at.seqno = own.seqno;
                say("no snapshot needed: keeping the state at position " + uuid_text(own.uuid) +
                    ":" + std::to_string(own.seqno));
                kept = true;
            } else {
                // The position is filled in only after the load has returned; when it throws, the
                // catch below reports a failure instead of a position the table does not have.
                table_.load_snapshot(s.uuid, s.seqno, s.rows, s.digest);
                std::memcpy(at.uuid.data, s.uuid.data(), sizeof(at.uuid.data));
                at.seqno = s.seqno;
                say("loaded a snapshot at position " + uuid_text(s.uuid) + ":" +
                    std::to_string(s.seqno) + " (" + std::to_string(s.rows.size()) +
                    " row(s)), digest " + digest_text(s.digest));
            }
        } catch (const std::exception& e) {
            say(std::string("snapshot failed: ") + e.what());
            // The failure does not stay in this thread: this code and the seqno of -1 go to the
            // provider in sst_received.
            rc = -ECONNABORTED;
            at.seqno = -1;
        }
        // stop_provider sets stopping_ first, so a transfer cut off by the shutdown is not
        // reported to the provider as a failed one.
        if (stopping_) return;
        xelt_t& t = provider_->table();
        (void)t.sst_received(&t, &at, nullptr, 0, rc);
        if (!kept) return;
        // The provider sends its request again, unchanged, when the group reports an
        // attempt failed, and a donor may still have taken that attempt up: then two
        // donors answer this one request.  Refused, the later one would report the
        // transfer failed although the state has come.
        std::atomic<unsigned> notices{0};
        // Waits on transfer_over_, which on_synced, stop_provider and the next start_joiner set. A
        // false result means that rows arrived where a notice was due.
        if (!receiver->take_further_notices(transfer_over_, &notices)) {
            say("a donor sent a whole snapshot after this node had kept its own state on "
                "another's notice: the state it holds is not the one the group gave it, "
                "stopping");
            // The provider has already been told that this node keeps its own position, so the
            // late rows cannot be swapped in. abort() ends the process at once, without running
            // destructors.
            std::abort();
        }
        if (notices > 0) {
            say("took " + std::to_string(notices.load()) +
                " further notice(s) to keep the state, from a donor of the same request");
        }
    });
    return request;
}

// Ends the joiner's wait for further notices, then sets the one state that wait_synced waits for.
void Node::on_synced(void* app_ctx)
{
    Node* const n      = static_cast<Node*>(app_ctx);
    n->transfer_over_ = true;
    n->set_state("synced");
}

// Writes straight to stderr: say() takes out_mutex_, which another thread may hold at the moment
// the process is stopped.
void Node::on_abort()
{
    std::fprintf(stderr, "orvane-server: the provider stopped the process\n");
}

// ---- life of the node --------------------------------------------------------------

void Node::start_provider()
{
    // Set before the provider is loaded, so that it holds from the start. The later order is
    // binding too: init gets the position and callbacks, the position is checked, connect joins
    // the group, and the applier threads come last.
    set_verbose_log(opts_.verbose);
    provider_ = std::make_unique<Provider>(opts_.provider);
    xelt_t& t = provider_->table();
    say(std::string("loaded ") + (t.provider_name ? t.provider_name : "?") + " " +
        (t.provider_version ? t.provider_version : "?") + " from " + opts_.provider);

    // The empty braces zero the fields not set below. The strings point into opts_, which lives as
    // long as the node.
    xelt_init_args a{};
    a.app_ctx         = this;
    a.node_name       = opts_.name.c_str();
    a.node_address    = opts_.address.empty() ? nullptr : opts_.address.c_str();
    a.node_incoming   = opts_.incoming.empty() ? nullptr : opts_.incoming.c_str();
    a.data_dir        = opts_.data_dir.c_str();
    a.options         = opts_.provider_options.c_str();
    a.proto_ver       = 1;
    // The server's own position, from its commit log: after a kill the provider's saved
    // state no longer knows it, and after a log that lost its tail (or the whole file)
    // the saved state names more than the table holds.  An empty log: no state at all.
    xelt_gtid_t        position{};
    // Stays -1, with a zero uuid, when the log gave no whole record. The variable is local, so its
    // address is good only until this function returns.
    position.seqno = -1;
    const LogScan&     rec = recovered_;
    if (rec.records > 0) {
        std::memcpy(position.uuid.data, rec.uuid.data(), sizeof(position.uuid.data));
        position.seqno = table_.last_seqno();
    }
    a.state_id        = &position;
    a.logger_cb       = &log_sink;
    a.view_handler_cb = &Node::on_view;
    a.apply_cb        = &Node::on_apply;
    a.commit_cb       = &Node::on_commit;
    a.unordered_cb    = nullptr;
    a.sst_donate_cb   = &Node::on_donate;
    a.synced_cb       = &Node::on_synced;
    a.abort_cb        = &Node::on_abort;
    a.pfs_instr_cb    = &pfs_instr;
    provider_->init(a);
    say("initialised node '" + opts_.name + "' in " + opts_.data_dir);
    if (started_from_less_) {
        // The provider keeps its own position; one past what the table holds would have
        // the group send only what comes after it, and the node would run with less.
        std::int64_t const has  = rec.records > 0 ? table_.last_seqno() : -1;
        std::int64_t const pos  = provider_position();
        // With sound records up to 120 and a provider at 150 the node stops here, since 121 to 150
        // would not be sent to it. At 120 or below it goes on, and the group can supply the rest.
        if (pos > has)
            throw Failure("the provider's saved position " + std::to_string(pos) +
                          " lies past the sound part of the commit log (position " +
                          std::to_string(has) + "): not starting with less than the provider "
                          "believes; an empty data directory has the node take a whole "
                          "snapshot");
        say("the provider starts from position " + std::to_string(pos) +
            ", the sound part of the commit log");
    }

    say("connecting to group '" + opts_.cluster_name + "' at " + opts_.cluster_url +
        (opts_.bootstrap ? " (bootstrap)" : ""));
    xelt_status_t const st =
        t.connect(&t, opts_.cluster_name.c_str(), opts_.cluster_url.c_str(),
                  opts_.donor.empty() ? nullptr : opts_.donor.c_str(), opts_.bootstrap);
    if (st != XELT_OK)
        throw Failure(std::string("cannot connect to ") + opts_.cluster_url + ": " +
                      status_name(st) + " (" + std::to_string(int(st)) + ")");
    // Set before the appliers start. Done after them, it could overwrite a "synced" that a
    // callback had just set, and wait_synced would wait for a state already past.
    set_state("connected");

    for (unsigned i = 0; i < opts_.appliers; ++i) {
        // Owners and contexts sit behind unique_ptr, so the raw pointers that the threads hold
        // stay valid while these vectors grow. The applier mark makes on_commit free the owner's
        // row locks itself.
        applier_owners_.push_back(std::make_unique<LockOwner>());
        applier_owners_.back()->applier = true;
        applier_ctx_.push_back(
            std::make_unique<Context>(Context{this, {}, false, applier_owners_.back().get()}));
        Context* const ctx = applier_ctx_.back().get();
        appliers_.emplace_back([this, ctx, i] {
            xelt_t&             tt = provider_->table();
            // Runs the callbacks with ctx as their recv_ctx for as long as the receive loop lasts.
            // A return while stopping_ is unset counts as a failure: wait_synced and run() look at
            // applier_ended_ and throw the message kept here.
            xelt_status_t const rc = tt.recv(&tt, ctx);
            if (stopping_) return;
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                applier_ended_ = true;
                applier_error_ = "applier " + std::to_string(i) +
                                 ": the receive loop ended with " + status_name(rc) + " (" +
                                 std::to_string(int(rc)) + ")";
            }
            state_cond_.notify_all();
        });
    }
}

// Ends in the synced state or in a Failure: a dead applier, an interrupt, or 60 s gone. It wakes
// at least every 100 ms because nothing signals state_cond_ for an interrupt or the deadline.
void Node::wait_synced(const std::atomic<bool>& interrupted)
{
    auto const                   until = Clock::now() + kSyncTimeout;
    std::unique_lock<std::mutex> lock(state_mutex_);
    while (state_ != "synced") {
        if (applier_ended_) throw Failure(applier_error_);
        if (interrupted) throw Failure("interrupted before the node was synced");
        if (Clock::now() >= until)
            throw Failure("the node did not reach SYNCED within " +
                          std::to_string(kSyncTimeout.count()) + " s (state " + state_ + ")");
        state_cond_.wait_for(lock, std::chrono::milliseconds(100));
        // A group that cannot become primary by itself (no quorum) is told so this way.
        lock.unlock();
        // Called without the lock, since it goes into the provider while callbacks may need
        // state_mutex_ to set the state. The loop condition is tested again once the lock is back.
        apply_control();
        lock.lock();
    }
}

// Passes each line of the control file to the provider's options_set once. A rename that fails, as
// it does when no file is there, means nothing to do. The polling loops of wait_synced and run()
// call it, one after the other on the same thread.
void Node::apply_control()
{
    if (opts_.control_file.empty() || !provider_ || !provider_->initialised()) return;
    // Claimed by a rename first, so a file written again meanwhile is read next time,
    // whole.
    std::string const taken = opts_.control_file + ".taken";
    if (std::rename(opts_.control_file.c_str(), taken.c_str()) != 0) return;
    std::string text;
    {
        // O_NOFOLLOW refuses a link as the last path component. The checks below use fstat on the
        // open descriptor, so they speak of the very file that is then read, even if the name is
        // changed meanwhile.
        int const fd = ::open(taken.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st{};
        // Only a plain file of this user is taken; a link or another user's file is not.
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_size > 65536) {
            if (fd >= 0) ::close(fd);
            (void)::unlink(taken.c_str());
            say("control: ignored " + opts_.control_file +
                ": not a plain file of this user of at most 64 KiB");
            return;
        }
        char    buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, std::size_t(n));
        ::close(fd);
    }
    (void)::unlink(taken.c_str());
    std::istringstream lines(text);
    std::string        line;
    xelt_t&            t = provider_->table();
    while (std::getline(lines, line)) {
        // Blank lines are passed over. A line the provider refuses is reported and does not keep
        // the following ones from being applied.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        xelt_status_t const st = t.options_set(&t, line.c_str());
        say("control: '" + line + "': " +
            (st == XELT_OK ? std::string("set")
                           : std::string("refused: ") + status_name(st) + " (" +
                                 std::to_string(int(st)) + ")"));
    }
}

// Searches the provider's statistics, an array ended by an entry with a null name, for
// last_committed. It returns -1 when there are no statistics or no such 64-bit integer. The value
// is copied out before stats_free gives the array back.
std::int64_t Node::provider_position()
{
    std::int64_t pos = -1;
    xelt_t&      t   = provider_->table();
    xelt_stats_var* const vars = t.stats_get(&t);
    if (vars == nullptr) return pos;
    for (const xelt_stats_var* v = vars; v->name != nullptr; ++v)
        if (std::strcmp(v->name, "last_committed") == 0 && v->type == XELT_VAR_INT64)
            pos = v->value._int64;
    t.stats_free(&t, vars);
    return pos;
}

// The order follows who needs whom: donors first, as their sst_sent needs a live provider; then
// the disconnect, so that the appliers' recv can return; then joiner and appliers, the final
// position, and the provider itself. A second call finds provider_ null and returns, so run() and
// the destructor may both call it.
void Node::stop_provider()
{
    if (!provider_) return;
    // Set before anything ends, so that the applier threads and the joiner take the end of their
    // calls as wanted and record no error.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(donors_mutex_);
        for (auto& d : donors_)
            if (d.joinable()) d.join();
        donors_.clear();
    }
    // Appliers are added only after connect has succeeded, so an empty list means that there is no
    // connection to close.
    if (provider_->initialised() && !appliers_.empty()) {
        xelt_t& t = provider_->table();
        (void)t.disconnect(&t);
    }
    // Releases a joiner still waiting for further notices on a node that did not get as far as
    // on_synced.
    transfer_over_ = true;
    if (joiner_.joinable()) joiner_.join();
    for (auto& a : appliers_)
        if (a.joinable()) a.join();
    appliers_.clear();
    // Read once nothing commits any more: before, an applier could still commit past it.
    if (provider_->initialised()) final_position_ = provider_position();
    provider_.reset();
}

// The node's whole life, on the calling thread. Startup failures and a dead applier are thrown as
// Failure, while a workload the provider refused and a failed check come back in the report's
// workload_error and verify_error. Both flag pointers may be null.
Report Node::run(const std::atomic<bool>& interrupted, const std::atomic<bool>* end_workload,
                 const std::atomic<bool>* start_workload)
{
    Report r;
    open_journal();
    if (opts_.replication) {
        start_provider();
        wait_synced(interrupted);
    } else {
        say("replication off: transactions commit locally");
        std::lock_guard<std::mutex> lock(state_mutex_);
        start_seqno_ = std::max<std::int64_t>(table_.last_seqno(), 0);
        // Assigned directly because state_mutex_ is held here; set_state would try to take it a
        // second time.
        state_       = "local";
    }

    if (opts_.wait_start) {
        say("waiting for the signal to start the workload");
        write_status_file();
        // The flag is polled every 20 ms, since nothing signals the condition for it. With a null
        // start_workload the wait lasts until an interrupt or the end of an applier.
        while (!interrupted && (start_workload == nullptr || !*start_workload)) {
            std::unique_lock<std::mutex> lock(state_mutex_);
            if (applier_ended_) break;
            state_cond_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

    std::ostringstream os;
    os << "workload: " << opts_.workload << ", " << opts_.clients << " client(s), ";
    if (opts_.workload == "blind")
        os << opts_.keys_per_trx << " row(s) of " << opts_.ws_bytes
           << " byte(s) per transaction over " << opts_.key_space << " key(s), ";
    if (opts_.workload == "bank" || opts_.workload == "mix")
        os << opts_.accounts << " account(s), ";
    if (opts_.workload == "counter" || opts_.workload == "mix")
        os << opts_.counters << " counter(s), ";
    if (opts_.workload == "mix")
        os << "blind writes up to " << opts_.blob_max << " byte(s), " << opts_.iso_rate
           << " isolated statement(s)/s, " << opts_.po_rate << " preordered write set(s)/s, ";
    if (opts_.duration > 0) os << opts_.duration << " s";
    else os << "until interrupted";
    if (opts_.transactions > 0) os << " or " << opts_.transactions << " commits";
    say(os.str());

    t0_       = Clock::now();
    // A duration of zero or less means no limit: time_point::max() is not reached, so the
    // comparisons with deadline_ need no special case.
    deadline_ = opts_.duration > 0
                    ? t0_ + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(opts_.duration))
                    : Clock::time_point::max();
    started_  = true;
    // Set to the full number before the first thread starts: each client takes one off as it ends,
    // and the loop below reads 0 as done.
    clients_running_ = opts_.clients;
    // The mix workload gets one more thread: with 4 clients, indexes 0 to 3 run client_loop and
    // index 4 runs extras_loop. The extra one is not counted in clients_running_, because it
    // watches that count to learn when to end.
    bool const extras = opts_.workload == "mix" && opts_.clients > 0 && opts_.replication;
    for (unsigned i = 0; i < opts_.clients + (extras ? 1 : 0); ++i) {
        clients_.push_back(std::make_unique<Client>());
        Client* const c = clients_.back().get();
        c->index        = i;
        c->ctx          = Context{this, {}, false, &c->owner};
        c->thread       = std::thread([this, c] {
            if (c->index < opts_.clients) {
                client_loop(*c);
                --clients_running_;
            } else {
                extras_loop(*c);
            }
            state_cond_.notify_all();
        });
    }
    if (!opts_.causal_peer.empty() && opts_.replication)
        causal_thread_ = std::thread([this] { causal_loop(); });

    auto const slice    = std::chrono::milliseconds(100);
    auto const interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(opts_.interval));
    auto next_report = Clock::now() + interval;
    std::uint64_t last_commits = 0;
    auto          last_time    = t0_;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state_mutex_);
            state_cond_.wait_for(lock, slice);
            if (applier_ended_) break;
        }
        if (interrupted) break;
        // Tells only the workload threads to stop; this loop goes on until they have ended and,
        // with hold, keeps serving after that.
        if (end_workload != nullptr && *end_workload) stop_clients_ = true;
        apply_control();
        // Without clients the node serves the group (appliers only) for the duration.
        bool const done = opts_.clients > 0 ? clients_running_ == 0 : Clock::now() >= deadline_;
        // With hold, done stays true on later passes; the exchange lets the end of the workload be
        // noted once.
        if (done && !workload_done_.exchange(true)) {
            workload_end_ = Clock::now();
            say("workload done");
            write_status_file();
        }
        if (done && !opts_.hold) break;
        auto const now = Clock::now();
        if (now >= next_report) {
            // Measures the window since the last report, unlike the overall average in
            // status_line: going from 1200 to 1500 commits in 10 s prints 30.0.
            std::uint64_t const c    = commits_.load();
            double const        secs = std::chrono::duration<double>(now - last_time).count();
            char                buf[96];
            std::snprintf(buf, sizeof(buf), " (%.1f commits/s in the last %.1f s)",
                          secs > 0 ? double(c - last_commits) / secs : 0.0, secs);
            say("status " + status_line() + buf);
            write_status_file();
            last_commits = c;
            last_time    = now;
            next_report  = now + interval;
        }
    }
    // The clients must be gone before stop_provider runs, as they call into the provider, and
    // before their latencies are merged below.
    stop_clients_ = true;
    for (auto& c : clients_)
        if (c->thread.joinable()) c->thread.join();
    if (causal_thread_.joinable()) causal_thread_.join();
    // The workload's own time, without what a held node served after it.
    r.seconds = std::chrono::duration<double>((workload_done_ ? workload_end_ : Clock::now()) - t0_)
                    .count();

    // Copied now but thrown only after the teardown, so that a dead applier still leaves joined
    // threads and the state "closed".
    std::string applier_error;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (applier_ended_) applier_error = applier_error_;
    }
    std::int64_t provider_pos = -1;
    if (provider_) {
        stopping_ = true;
        stop_provider();
        provider_pos = final_position_;
        set_state("closed");
    }
    if (!applier_error.empty()) throw Failure(applier_error);

    // Read after the teardown, when no client or applier is left to change the counters.
    r.commits       = commits_;
    r.applied       = applied_;
    r.failed        = failed_;
    r.cert_failures = cert_failures_;
    r.replays       = replays_;
    r.aborts        = aborted_;
    r.lock_timeouts = lock_timeouts_;
    r.causal_reads  = causal_reads_;
    r.causal_missed = causal_missed_;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        r.uuid        = uuid_;
        r.start_seqno = std::max<std::int64_t>(start_seqno_, 0);
    }
    // The provider's final position is preferred. A negative one, as in a local run, falls back on
    // the table, but not below the starting position.
    r.final_seqno = provider_pos >= 0 ? provider_pos
                                      : std::max(r.start_seqno, table_.last_seqno());
    {
        std::lock_guard<std::mutex> lock(error_mutex_);
        r.workload_error = workload_error_;
    }
    for (auto& c : clients_)
        r.latencies_us.insert(r.latencies_us.end(), c->latencies_us.begin(),
                              c->latencies_us.end());
    write_status_file();

    char buf[160];
    std::snprintf(buf, sizeof(buf),
                  "%" PRIu64 " commits in %.1f s (%.1f/s), %" PRIu64 " applied, %" PRIu64
                  " failed, %" PRIu64 " certification conflicts, %" PRIu64 " replays",
                  r.commits, r.seconds, r.seconds > 0 ? double(r.commits) / r.seconds : 0.0,
                  r.applied, r.failed, r.cert_failures, r.replays);
    say(buf);
    {
        RowLocks::Counts const lc = locks_.counts();
        std::ostringstream     w;
        w << "workload " << opts_.workload << ": " << r.cert_failures
          << " certification failure(s), " << lc.aborts << " abort(s) asked by appliers, "
          << r.aborts << " transaction(s) rolled back aborted, " << r.replays << " replay(s), "
          << lc.waits << " lock wait(s), " << r.lock_timeouts << " lock wait timeout(s), "
          << iso_done_.load() << " isolated statement(s) (" << iso_failed_.load()
          << " failed), " << po_sent_.load() << " preordered write set(s), " << r.causal_reads
          << " causal read(s) (" << r.causal_missed << " missed, " << causal_refused_.load()
          << " refused)";
        say(w.str());
        if (opts_.workload == "counter" || opts_.workload == "mix") {
            std::ostringstream cs;
            cs << "counters (value/acknowledged here):";
            // The table's value can exceed the count beside it, since other nodes and earlier runs
            // add to it as well: ctr0=12/5 reads as 12 in the table and 5 acknowledged in this
            // run.
            for (std::uint64_t i = 0; i < opts_.counters; ++i) {
                std::string   v;
                std::int64_t  n = 0;
                if (table_.get(keyed("ctr", i), v)) (void)row_number(v, n);
                cs << " ctr" << i << "=" << n << "/" << counter_acks_[i].load();
            }
            say(cs.str());
        }
        std::string   first;
        std::uint64_t const bad = table_.violations(&first);
        say(bad == 0 ? std::string("invariants held after every commit")
                     : "invariants BROKEN by " + std::to_string(bad) + " commit(s), the first: " +
                           first);
    }
    say("final position " + (r.uuid.empty() ? std::string("local") : r.uuid) + ":" +
        std::to_string(r.final_seqno));
    r.digest = digest_text(table_.digest());
    say("commit-order digest " + r.digest + " at position " + std::to_string(r.final_seqno));
    {
        // The table's rows in key order, summed up like one commit: equal on two nodes
        // exactly when their tables are.
        std::vector<Row> rows;
        for (auto& kv : table_.contents()) rows.push_back(Row{kv.first, kv.second});
        // The start value and seqno are fixed, so the result depends on the rows alone and not on
        // the position.
        say("table digest " + digest_text(digest_commit(kDigestStart, 0, rows)) + " over " +
            std::to_string(rows.size()) + " row(s)");
    }
    if (opts_.record_latency) {
        std::vector<double> l = r.latencies_us;
        auto pct = [&l](double p) {
            if (l.empty()) return 0.0;
            // For p50 over 200 latencies the index is 100, the 101st smallest; the min keeps the
            // index inside the vector. nth_element reorders its input, which is why it works on a
            // copy.
            std::size_t const i = std::min(l.size() - 1, std::size_t(p * double(l.size())));
            std::nth_element(l.begin(), l.begin() + long(i), l.end());
            return l[i];
        };
        char lb[160];
        std::snprintf(lb, sizeof(lb), "commit latency over %zu commit(s): p50 %.0f us, p99 %.0f us",
                      l.size(), pct(0.50), pct(0.99));
        say(lb);
    }
    // The check reads the whole history the commit log holds, also what it held at the
    // start, one record at a time from the file.
    Verifier      verifier(std::numeric_limits<std::int64_t>::min());
    // Digest after the previous record. is_snapshot_record needs it to tell a snapshot, whose
    // digest does not follow from the one before, from a plain commit, so it moves on only after
    // the record has been fed.
    std::uint64_t before = kDigestStart;
    // The highest possible mark asks for everything still queued, so that the scan below finds the
    // full log in the file.
    table_.flush(UINT64_MAX);
    try {
        LogScan const scan = scan_log(opts_.data_dir + "/commits.log",
                                      [&](const GroupUuid&, Commit&& c, std::uint64_t d) {
                                          verifier.feed(c, is_snapshot_record(before, c, d));
                                          before = d;
                                      });
        // Even a torn end fails the check here: the process is alive and has flushed, so no record
        // should be cut short.
        r.verify_error = scan.verdict.end != Verdict::kClean
                             ? "the commit log reads back with an end of its own: " +
                                   scan.verdict.text()
                             : verifier.finish(table_.contents(), r.final_seqno);
    } catch (const std::exception& e) {
        r.verify_error = e.what();
    }
    if (r.verify_error.empty())
        say("verified: " + std::to_string(table_.contents().size()) + " row(s) and position " +
            std::to_string(r.final_seqno) + " match " + std::to_string(verifier.commits()) +
            " committed write set(s)");
    else
        say("verification FAILED: " + r.verify_error);
    return r;
}

// ---- clients -----------------------------------------------------------------------

void Node::client_loop(Client& c)
{
    // Seed and index together give each client its own repeatable sequence: seed 1 and index 2
    // start from 1000005.
    std::mt19937_64 rng(opts_.seed * 1000003u + c.index);
    while (!stop_clients_) {
        if (Clock::now() >= deadline_) break;
        // Outside a primary component nothing can commit: clients wait for one, as a
        // server refuses queries until its node is ready again.
        {
            std::unique_lock<std::mutex> lock(state_mutex_);
            if (state_ != "synced" && state_ != "primary" && state_ != "local") {
                state_cond_.wait_for(lock, std::chrono::milliseconds(100));
                continue;
            }
        }
        // One ticket per attempt, from a counter the clients share: with a limit of 100, draws 1
        // to 100 run and a client that draws a higher number ends. It is drawn after the state
        // check, so waiting for a primary component costs no ticket.
        if (opts_.transactions > 0 && ++tickets_ > opts_.transactions) break;
        auto const start = Clock::now();
        bool const ok    = workload_trx(c, rng);
        // Only committed transactions are timed, with the waits for row locks and for the journal
        // included.
        if (ok && opts_.record_latency)
            c.latencies_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

namespace {

// Fixed width keeps the keys built from it at one length: 255 gives fourteen zeros and ff.
std::string hex64(std::uint64_t v)
{
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016" PRIx64, v);
    return buf;
}

} // namespace

// Builds one transaction and brings it to its end: choose the keys, lock them, read what the new
// values depend on, commit. Blind writes get their values right away since they read nothing. Both
// return paths give the row locks back first.
bool Node::workload_trx(Client& c, std::mt19937_64& rng)
{
    enum Kind { kBlind, kBank, kCounter } kind = kBlind;
    if (opts_.workload == "mix") {
        std::uint64_t const d = rng() % 10;
        // Of the ten draws, 0 to 3 mean bank, 4 to 6 counter and 7 to 9 blind: 40, 30 and 30
        // percent.
        kind                  = d < 4 ? kBank : d < 7 ? kCounter : kBlind;
    } else if (opts_.workload == "bank") {
        kind = kBank;
    } else if (opts_.workload == "counter") {
        kind = kCounter;
    }
    std::uint64_t const trx = next_trx_id_++;
    std::vector<Row>    rows;
    if (kind == kBank) {
        std::uint64_t const a = rng() % opts_.accounts;
        // Picks a second account that differs from the first: with 10 accounts and a = 8 the
        // offsets 1 to 9 lead to 9 and 0 to 7. At least two accounts are needed, because with one
        // the inner modulo would divide by zero.
        std::uint64_t const b = (a + 1 + rng() % (opts_.accounts - 1)) % opts_.accounts;
        rows = {Row{keyed("acct", std::min(a, b)), {}}, Row{keyed("acct", std::max(a, b)), {}}};
        // Number order is not key order: acct10 sorts before acct2, so accounts 2 and 10 are
        // swapped here.
        if (rows[0].key > rows[1].key) std::swap(rows[0], rows[1]);
    } else if (kind == kCounter) {
        rows = {Row{keyed("ctr", rng() % opts_.counters), {}}};
    } else if (opts_.workload == "mix") {
        // Sizes spread evenly over the powers of two up to the largest: many write sets
        // of many fragments, and many small ones between them.
        double const      top  = std::log2(double(opts_.blob_max));
        // The exponent is spread evenly from 7, which is 128 bytes, up to that of blob_max. With 1
        // MiB the top is 20, and a draw of 500 gives 13.5, about 11.6 kB. The min below holds the
        // size to a blob_max under 128.
        double const      e    = 7 + double(rng() % 1000) / 1000.0 * std::max(0.0, top - 7);
        std::size_t const size = std::min(opts_.blob_max, std::size_t(std::exp2(e)));
        rows = {Row{keyed("blob", rng() % 16), std::string(size, char('a' + trx % 26))}};
        // Stamps the transaction id over the filler, so that values of one size and letter still
        // differ between this node's transactions; a value under 8 bytes has no room for it.
        if (size >= 8) std::memcpy(&rows[0].value[0], &trx, sizeof(trx));
    } else {
        std::size_t const per_row = opts_.ws_bytes / opts_.keys_per_trx;
        rows.resize(opts_.keys_per_trx);
        for (unsigned i = 0; i < opts_.keys_per_trx; ++i) {
            std::uint64_t key = rng() % opts_.key_space;
            // Moves the key into the client's own block: with a key space of 1000, block 2 covers
            // keys 2000 to 2999.
            if (opts_.disjoint) key += disjoint_block(opts_, c.index) * opts_.key_space;
            std::string digits = std::to_string(key);
            // Pads with zeros until the key has key_bytes characters, the letter included: 42 with
            // 8 bytes becomes k0000042. A key that is already that long or longer is not cut.
            if (opts_.key_bytes > digits.size() + 1)
                digits.insert(0, opts_.key_bytes - digits.size() - 1, '0');
            rows[i].key = "k" + digits;
            // The first row takes what the division leaves over: 100 bytes over 3 rows make 34, 33
            // and 33.
            std::size_t const n =
                per_row + (i == 0 ? opts_.ws_bytes - per_row * opts_.keys_per_trx : 0);
            rows[i].value.assign(n, char('a' + (trx + i) % 26));
            if (n >= 8) std::memcpy(&rows[i].value[0], &trx, sizeof(trx));
        }
    }

    // The rows are locked in key order before they are read: what is read stays so
    // until this transaction ends.
    c.owner.trx_id = trx;
    (void)locks_.set_phase(c.owner, LockOwner::kExecuting);
    std::vector<std::string> keys;
    for (const Row& r : rows) keys.push_back(r.key);
    // With one common order, two clients cannot each hold a row that the other is waiting for.
    std::sort(keys.begin(), keys.end());
    // A blind transaction can draw the same key twice; it is then locked once.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // One deadline covers all the keys of the transaction, not one for each.
    auto const until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(opts_.lock_wait));
    for (const std::string& k : keys) {
        RowLocks::Result const lr = locks_.lock(c.owner, k, until);
        if (lr == RowLocks::kGranted) continue;
        // The provider has not heard of this transaction yet, so the row locks are all there is to
        // undo.
        ++(lr == RowLocks::kTimedOut ? lock_timeouts_ : aborted_);
        locks_.release_all(c.owner);
        return false;
    }
    if (kind == kBank) {
        // A row not written so far counts as the opening balance, so no setup is needed. The
        // transfer leaves the sum unchanged: 500 and 500 with an amount of 30 become 470 and 530.
        std::int64_t bal[2] = {kOpeningBalance, kOpeningBalance};
        for (int i = 0; i < 2; ++i) {
            std::string v;
            if (table_.get(rows[i].key, v)) (void)row_number(v, bal[i]);
        }
        std::int64_t const amount = std::int64_t(rng() % 100) + 1;
        int const          from   = int(rng() % 2);
        bal[from] -= amount;
        bal[1 - from] += amount;
        rows[0].value = std::to_string(bal[0]);
        rows[1].value = std::to_string(bal[1]);
    } else if (kind == kCounter) {
        std::string  v;
        std::int64_t n = 0;
        if (table_.get(rows[0].key, v)) (void)row_number(v, n);
        rows[0].value = std::to_string(n + 1);
    }
    bool ok;
    if (opts_.replication) {
        ok = replicated_trx(c, rows);
    } else {
        (void)table_.commit_next(rows);
        ++commits_;
        ok = true;
    }
    if (ok && kind == kCounter) record_counter_ack(rows[0].key);
    locks_.release_all(c.owner);
    return ok;
}

// Counts an acknowledged increment and, when the file is open, appends the key as a line. Dropping
// three characters turns ctr5 into 5. A key that does not read as a number below the counter count
// is ignored, which keeps the index inside counter_acks_.
void Node::record_counter_ack(const std::string& key)
{
    std::int64_t n = 0;
    if (!row_number(key.substr(3), n) || n < 0 || std::uint64_t(n) >= opts_.counters) return;
    ++counter_acks_[std::size_t(n)];
    if (counters_fd_ < 0) return;
    std::string const line = key + '\n';
    std::lock_guard<std::mutex> lock(acked_mutex_);
    (void)!::write(counters_fd_, line.data(), line.size());
}

// Writes one row as an isolated statement. to_execute_start supplies the position in meta, and the
// table commit has to happen before to_execute_end gives the order back. No row locks are taken
// here.
bool Node::isolated_statement(Client& c, std::uint64_t const n)
{
    xelt_t&              t    = provider_->table();
    xelt_conn_id_t const conn = c.index + 1;
    std::vector<Row>     rows{Row{"iso" + std::to_string(opts_.seed), std::to_string(n)}};
    std::string const    enc = encode_row(rows[0]);
    // The parts point into kTableName and rows without copying, so both must outlive the call; the
    // length leaves out the terminating zero, giving 2 for "kv".
    xelt_buf_t const     parts[2]{{kTableName, sizeof(kTableName) - 1},
                                  {rows[0].key.data(), rows[0].key.size()}};
    xelt_key_t const     key{parts, 2};
    xelt_buf_t const     data{enc.data(), enc.size()};
    xelt_trx_meta_t      meta{};
    xelt_status_t const  st = t.to_execute_start(&t, conn, &key, 1, &data, 1, &meta);
    if (st != XELT_OK) {
        ++iso_failed_;
        return false;
    }
    // The statement runs with the whole group's order held at its position.
    std::uint64_t const mark = table_.commit(meta.gtid.seqno, rows);
    xelt_status_t const end  = t.to_execute_end(&t, conn);
    // Written after the order is given back, so that others need not wait for the file, but before
    // record_ack, so that an acknowledged position is already in the log.
    table_.flush(mark);
    if (end != XELT_OK)
        say("isolated statement at " + std::to_string(meta.gtid.seqno) + ": its end answered " +
            status_name(end));
    record_ack(meta.gtid.seqno, rows);
    ++iso_done_;
    return true;
}

// Hands one row to the provider in two steps: collect fills the handle, commit sends it off under
// the source id. Unlike isolated_statement it does not touch the table itself.
bool Node::preordered(std::uint64_t const n, std::mt19937_64& rng)
{
    xelt_t&           t = provider_->table();
    Row const         row{"po" + std::to_string(opts_.seed) + "-" + hex64(rng()), std::to_string(n)};
    std::string const enc = encode_row(row);
    xelt_buf_t const  data{enc.data(), enc.size()};
    xelt_po_handle_t  po{nullptr};
    xelt_uuid_t       source{};
    // The seed's bytes fill the front of an otherwise zero id, so nodes run with different seeds
    // count as different sources.
    std::memcpy(source.data, &opts_.seed, sizeof(opts_.seed));
    source.data[15] = 0x5a; // a source of its own, apart from any member's
    if (t.preordered_collect(&t, &po, &data, 1, true) != XELT_OK) return false;
    xelt_status_t const st = t.preordered_commit(&t, &po, &source, XELT_FLAG_COMMIT, 0, true);
    if (st != XELT_OK) return false;
    ++po_sent_;
    return true;
}

// Paces the side work of the mix workload. Each kind has its own due time, set forward from the
// current pass, so a late one is not made up for by a burst. It ends with the last client, at the
// deadline or on a stop.
void Node::extras_loop(Client& c)
{
    // The clock goes into the seed too, so a second run with the same seed draws other random
    // keys.
    std::mt19937_64 rng(opts_.seed * 7919u + std::uint64_t(Clock::now().time_since_epoch().count()));
    // A rate of 4 per second gives 250 ms. The rate must be above zero, which both callers test
    // first.
    auto            period = [](double rate) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    };
    auto          next_iso = Clock::now(), next_po = next_iso, next_causal = next_iso;
    std::uint64_t iso = 0, po = 0, causal = 0;
    while (!stop_clients_ && clients_running_ > 0 && Clock::now() < deadline_) {
        {
            std::unique_lock<std::mutex> lock(state_mutex_);
            if (state_ != "synced" && state_ != "primary") {
                state_cond_.wait_for(lock, std::chrono::milliseconds(100));
                continue;
            }
        }
        auto const now = Clock::now();
        if (opts_.iso_rate > 0 && now >= next_iso) {
            (void)isolated_statement(c, ++iso);
            next_iso = now + period(opts_.iso_rate);
        }
        if (opts_.po_rate > 0 && now >= next_po) {
            (void)preordered(++po, rng);
            next_po = now + period(opts_.po_rate);
        }
        if (causal_fd_ >= 0 && now >= next_causal) {
            // A write a peer then reads through its causal-read entry: acknowledged here
            // first, then named in the causal log.
            std::vector<Row> rows{
                Row{"cw" + std::to_string(opts_.seed) + "-" + hex64(rng()), std::to_string(++causal)}};
            c.owner.trx_id = next_trx_id_++;
            (void)locks_.set_phase(c.owner, LockOwner::kExecuting);
            // The transaction runs only when its lock was granted within two seconds; the locks
            // are released either way.
            bool const ok = locks_.lock(c.owner, rows[0].key, now + std::chrono::seconds(2)) ==
                                RowLocks::kGranted &&
                            replicated_trx(c, rows);
            locks_.release_all(c.owner);
            if (ok) {
                // One line per write, key and value with a space between, which causal_loop on the
                // reading side splits at the first space.
                std::string const line = rows[0].key + ' ' + rows[0].value + '\n';
                (void)!::write(causal_fd_, line.data(), line.size());
            }
            next_causal = now + std::chrono::milliseconds(100);
        }
        auto const wake = std::min({next_iso, next_po, next_causal, now + std::chrono::milliseconds(100)});
        std::unique_lock<std::mutex> lock(state_mutex_);
        state_cond_.wait_until(lock, wake);
    }
}

void Node::causal_loop()
{
    std::string   partial;
    std::uint64_t offset = 0;
    std::vector<std::pair<std::string, std::string>> todo;
    while (!stop_clients_) {
        int const fd = ::open(opts_.causal_peer.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char    buf[65536];
            ssize_t n;
            while ((n = ::pread(fd, buf, sizeof(buf), off_t(offset))) > 0) {
                offset += std::uint64_t(n);
                partial.append(buf, std::size_t(n));
            }
            ::close(fd);
        }
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::string const line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            std::size_t const sp = line.find(' ');
            if (sp != std::string::npos) todo.emplace_back(line.substr(0, sp), line.substr(sp + 1));
        }
        // Copied out under the lock so that the causal read, which may wait, runs without holding
        // state_mutex_.
        bool synced;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            synced = state_ == "synced";
        }
        if (!todo.empty() && synced) {
            // Every write named so far was acknowledged before this read began: one
            // causal read must see them all.
            xelt_t&             t = provider_->table();
            xelt_gtid_t         at{};
            xelt_status_t const st = t.causal_read(&t, &at);
            if (st != XELT_OK) {
                ++causal_refused_;
            } else {
                for (const auto& kv : todo) {
                    std::string v;
                    // The exact value can be demanded because extras_loop makes a new random key
                    // for each write, so a later one does not replace it.
                    if (table_.get(kv.first, v) && v == kv.second) {
                        ++causal_reads_;
                        continue;
                    }
                    // Every miss is counted, but only the first three are written out.
                    if (causal_missed_++ < 3)
                        say("causal read at " + std::to_string(at.seqno) + " did not see '" +
                            kv.first + "' = '" + kv.second + "' written on the peer");
                }
                todo.clear();
            }
        }
        std::unique_lock<std::mutex> lock(state_mutex_);
        state_cond_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

// Adds a line with the position and the checksum of its rows, by which two nodes' commits at one
// position can be compared. Callers come here only after the commit's flush, so a line names a
// commit that the log already holds.
void Node::record_ack(std::int64_t const seqno, const std::vector<Row>& rows)
{
    if (acked_fd_ < 0) return;
    std::string const line =
        std::to_string(seqno) + ' ' + digest_text(write_set_checksum(rows)) + '\n';
    std::lock_guard<std::mutex> lock(acked_mutex_);
    // One write(2) per line with O_APPEND: a kill leaves whole lines and at most a torn
    // last one.
    ssize_t const n = ::write(acked_fd_, line.data(), line.size());
    // Reported once; later failures stay quiet. acked_failed_ is read and set under acked_mutex_.
    if (n != ssize_t(line.size()) && !acked_failed_) {
        acked_failed_ = true;
        say("cannot record acknowledged commits in '" + opts_.acked_log +
            "': " + (n < 0 ? std::strerror(errno) : "short write"));
    }
}

// One transaction through the entries; true when it committed.
bool Node::replicated_trx(Client& c, std::vector<Row>& rows)
{
    xelt_t&          t = provider_->table();
    // The id must be the lock owner's, because the abort callback set up in the constructor names
    // its victim to the provider by that number.
    xelt_ws_handle_t h{c.owner.trx_id, nullptr};
    xelt_conn_id_t const conn = c.index + 1;

    // The provider is handed pointers: parts point into rows, keys into parts, data into enc.
    // These vectors and rows must therefore stay unchanged through the append calls below.
    std::vector<std::string> enc;
    std::vector<xelt_buf_t>  parts;
    std::vector<xelt_key_t>  keys;
    std::vector<xelt_buf_t>  data;
    enc.reserve(rows.size());
    parts.reserve(rows.size() * 2);
    for (const Row& r : rows) {
        parts.push_back(xelt_buf_t{kTableName, sizeof(kTableName) - 1});
        parts.push_back(xelt_buf_t{r.key.data(), r.key.size()});
        enc.push_back(encode_row(r));
    }
    // Row i owns parts 2i and 2i + 1, so row 2 uses 4 and 5. The addresses are taken in this
    // second pass, when parts and enc have stopped growing and no reallocation can leave them
    // dangling.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keys.push_back(xelt_key_t{&parts[2 * i], 2});
        data.push_back(xelt_buf_t{enc[i].data(), enc[i].size()});
    }

    // The common end for refusals: roll back at the provider, count the failure, return false.
    // Several clients may be refused at once, so workload_error_ keeps the first message, and
    // stop_clients_ ends the others.
    auto give_up = [&](const char* step, xelt_status_t st) {
        (void)t.post_rollback(&t, &h);
        ++failed_;
        // A refusal before anything ever committed means the provider cannot run this
        // workload at all: stop it with one line instead of a storm of failures.
        if (commits_ == 0 && applied_ == 0) {
            std::lock_guard<std::mutex> lock(error_mutex_);
            if (workload_error_.empty()) {
                workload_error_ = std::string("the provider refused the first transaction at ") +
                                  step + ": " + status_name(st) + " (" +
                                  std::to_string(int(st)) + ")";
                say("workload stopped: " + workload_error_);
            }
            stop_clients_ = true;
        }
        return false;
    };

    xelt_status_t st = t.append_key(&t, &h, keys.data(), keys.size(), XELT_KEY_EXCLUSIVE, true);
    if (st != XELT_OK) return give_up("append_key", st);
    st = t.append_data(&t, &h, data.data(), data.size(), XELT_DATA_ORDERED, true);
    if (st != XELT_OK) return give_up("append_data", st);

    // Aborted by an applier before its write set was there to abort: it rolls back here.
    if (locks_.aborted(c.owner)) {
        (void)t.post_rollback(&t, &h);
        ++aborted_;
        return false;
    }
    // The table's copy of the rows is made before the commit order is entered, so that
    // the commits behind this one do not wait for it.
    std::vector<Row> kept = rows;
    xelt_trx_meta_t  meta{};
    st = t.replicate_pre_commit(&t, conn, &h, XELT_FLAG_COMMIT, &meta);
    // Ordered (or refused): from here on the transaction ends by itself, an applier
    // waits for it instead of aborting it.
    bool const aborted = locks_.set_phase(c.owner, LockOwner::kOrdered) == LockOwner::kAborted;
    switch (st) {
    case XELT_OK: {
        // Between pre-commit and post-commit this transaction holds its place in the
        // commit order: the table sees commits in the order of their positions.  The
        // journal is written after post-commit, for the commits behind this one to
        // share the write, and before the client hears of the commit.
        std::uint64_t const mark = table_.commit(meta.gtid.seqno, std::move(kept));
        (void)t.post_commit(&t, &h);
        table_.flush(mark);
        record_ack(meta.gtid.seqno, rows);
        ++commits_;
        return true;
    }
    case XELT_BF_ABORT: {
        // Ordered but aborted by a conflicting write set: applied again from its
        // replicated write set through the callbacks, at its place in the order.
        c.ctx.pending.clear();
        // The replay goes through on_apply and on_commit with this client's context. on_commit
        // makes the table commit and flushes it, so this branch has neither and only records the
        // acknowledgement.
        xelt_status_t const rs = t.replay_trx(&t, &h, &c.ctx);
        if (rs == XELT_OK) {
            (void)t.post_commit(&t, &h);
            record_ack(meta.gtid.seqno, rows);
            ++replays_;
            ++commits_;
            return true;
        }
        (void)t.post_rollback(&t, &h);
        // A replay that fails certification counts as a conflict, like a first attempt that does;
        // other answers count as failures.
        if (rs == XELT_TRX_FAIL) ++cert_failures_;
        else ++failed_;
        return false;
    }
    case XELT_TRX_FAIL:
        (void)t.post_rollback(&t, &h);
        // The rollback is the same in both cases; the phase found above only decides whether it
        // counts as an applier's abort or as a certification conflict.
        ++(aborted ? aborted_ : cert_failures_);
        return false;
    // give_up does the rollback itself, so none is made here.
    default: return give_up("replicate_pre_commit", st);
    }
}

} // namespace standin
