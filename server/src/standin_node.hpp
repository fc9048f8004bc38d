// One node of the stand-in database server: it loads and initialises the provider with
// every callback, connects to the group, runs the applier threads in the receive entry
// and client threads that run key-value transactions through the entries, prints its
// progress, and at the end checks its table against what it committed.
//
// Node owns the provider, the table and every thread it starts; run() joins them all
// before it returns.  Thread safety: run() is called once, by one thread; status_line()
// may be called from any thread meanwhile.
#ifndef ORVANE_STANDIN_NODE_HPP
#define ORVANE_STANDIN_NODE_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <random>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "standin_locks.hpp"
#include "standin_log.hpp"
#include "standin_options.hpp"
#include "standin_provider.hpp"
#include "standin_rows.hpp"
#include "standin_snapshot.hpp"

namespace standin {

struct Report {
    std::uint64_t       commits       = 0; // committed by this node's clients
    std::uint64_t       applied       = 0; // write sets of other nodes applied here
    std::uint64_t       failed        = 0; // transactions that ended in an error
    std::uint64_t       cert_failures = 0; // rolled back on a certification conflict
    std::uint64_t       replays       = 0; // committed after a replay
    std::uint64_t       aborts        = 0; // rolled back after an applier aborted them
    std::uint64_t       lock_timeouts = 0; // rolled back after waiting too long for a row
    std::uint64_t       causal_reads  = 0; // a peer's causal writes read back here
    std::uint64_t       causal_missed = 0; // of them, not seen
    double              seconds       = 0; // length of the workload
    std::string         uuid;              // the group's state UUID ("" without replication)
    std::int64_t        start_seqno   = -1;
    std::int64_t        final_seqno   = -1;
    std::string         digest;            // commit-order digest at the end
    std::string         verify_error;      // "" when the table matched
    std::string         workload_error;    // why the workload stopped early, "" if it did not
    std::vector<double> latencies_us;      // per commit, when asked for
    [[nodiscard]] bool  ok() const { return verify_error.empty() && workload_error.empty(); }
};

class Node {
public:
    Node(Options opts, std::ostream& out);
    ~Node();
    Node(const Node&)            = delete;
    Node& operator=(const Node&) = delete;

    // The node's whole life.  Ends when the workload is done (its duration or number of
    // transactions reached) or when *interrupted becomes true.  Throws Failure when the
    // node cannot start (the provider does not load, refuses init or connect, never
    // reaches SYNCED) or its receive loop fails.  *end_workload (when given) becoming
    // true ends the workload early as if its time were up.
    // With --wait-start the clients begin only once *start_workload is true.
    Report run(const std::atomic<bool>& interrupted,
               const std::atomic<bool>* end_workload   = nullptr,
               const std::atomic<bool>* start_workload = nullptr);

    // "state=<s> commits=<n> applied=<n> failed=<n> rate=<r>/s seqno=<n> digest=<hex>
    // workload=waiting|running|done members=<n> time=<s>": one line a driver can poll;
    // time is the machine's monotonic clock when the line was made (seconds, three
    // decimals), so that a driver reading two lines knows how far apart their counts are.
    [[nodiscard]] std::string status_line() const;

private:
    struct Context; // the recv_ctx of an applier or a client
    struct Client;

    static xelt_cb_status_t on_view(void* app_ctx, void* recv_ctx, const xelt_view_info_t* view,
                                    const char* state, size_t state_len, void** sst_req,
                                    size_t* sst_req_len);
    static xelt_cb_status_t on_apply(void* recv_ctx, const void* data, size_t size,
                                     uint32_t flags, const xelt_trx_meta_t* meta);
    static xelt_cb_status_t on_commit(void* recv_ctx, const void* trx_handle, uint32_t flags,
                                      const xelt_trx_meta_t* meta, xelt_bool_t* exit,
                                      xelt_bool_t commit);
    static xelt_cb_status_t on_donate(void* app_ctx, void* recv_ctx, const void* request,
                                      size_t len, const xelt_gtid_t* state_id,
                                      const char* state, size_t state_len, xelt_bool_t bypass);
    static void on_synced(void* app_ctx);
    static void on_abort();

    void open_journal();
    void start_provider();
    // Listens for a snapshot, starts the thread that loads it, returns the request.
    std::string start_joiner();
    void wait_synced(const std::atomic<bool>& interrupted);
    // Applies the control file's provider options when one has appeared.
    void apply_control();
    void client_loop(Client& c);
    // One transaction of the workload: rows locked in key order, read, written and
    // replicated; true when it committed.
    bool workload_trx(Client& c, std::mt19937_64& rng);
    // Isolated statements, preordered write sets and causal writes of mix, at their
    // rates, until the workload ends.
    void extras_loop(Client& c);
    // Follows the --causal-peer file, reading each write back through the causal-read
    // entry.
    void causal_loop();
    bool isolated_statement(Client& c, std::uint64_t n);
    bool preordered(std::uint64_t n, std::mt19937_64& rng);
    // Appends an acknowledged commit to the --acked-log file (a no-op without one).
    void record_ack(std::int64_t seqno, const std::vector<Row>& rows);
    bool replicated_trx(Client& c, std::vector<Row>& rows);
    void record_counter_ack(const std::string& key);
    void stop_provider();
    void set_state(const std::string& s);
    void say(const std::string& line) const;
    void write_status_file() const;
    [[nodiscard]] std::int64_t provider_position();

    Options const             opts_;
    std::ostream&             out_;
    mutable std::mutex        out_mutex_;
    mutable std::mutex        status_file_mutex_; // one writer of the status file at a time
    std::unique_ptr<Provider> provider_;
    std::unique_ptr<CommitLog> journal_;
    LogScan                   recovered_;        // what the commit log held at the start
    bool                      started_from_less_ = false; // a damaged log cut back
    std::mutex                acked_mutex_;
    int                       acked_fd_ = -1; // the --acked-log file, -1 without one
    bool                      acked_failed_ = false; // under acked_mutex_
    Table                     table_;
    int                       counters_fd_ = -1; // acknowledged increments, a line each
    int                       causal_fd_   = -1; // --causal-log
    std::thread               causal_thread_;
    std::vector<std::unique_ptr<LockOwner>> applier_owners_;

    mutable std::mutex      state_mutex_;
    std::condition_variable state_cond_;
    std::string             state_;
    std::string             uuid_;
    std::int64_t            start_seqno_;
    bool                    have_start_;
    bool                    applier_ended_;
    std::string             applier_error_;

    std::vector<std::unique_ptr<Context>> applier_ctx_;
    std::vector<std::thread>              appliers_;
    std::vector<std::unique_ptr<Client>>  clients_;
    std::mutex                            donors_mutex_;
    std::vector<std::thread>              donors_;
    std::vector<std::string>              member_hosts_; // under donors_mutex_
    std::uint64_t damage_left_ = opts_.damage_snapshots; // under donors_mutex_
    std::thread                           joiner_; // receives a snapshot, when asked for
    // The transfer the joiner thread's listener serves is over (synced, asked again,
    // stopping): a notice taken, it listens on for the same request until then.
    std::atomic<bool>                     transfer_over_{false};

    std::atomic<bool>          stop_clients_;
    std::atomic<bool>          stopping_;
    std::atomic<unsigned>      clients_running_;
    std::atomic<std::uint64_t> tickets_;
    std::atomic<std::uint64_t> next_trx_id_;
    std::atomic<std::uint64_t> commits_, applied_, failed_, cert_failures_, replays_;
    std::atomic<std::uint64_t> aborted_{0}, lock_timeouts_{0}, iso_done_{0}, iso_failed_{0},
        po_sent_{0}, causal_reads_{0}, causal_missed_{0}, causal_refused_{0};
    std::unique_ptr<std::atomic<std::uint64_t>[]> counter_acks_; // per counter
    std::mutex                 error_mutex_;
    std::string                workload_error_;
    std::chrono::steady_clock::time_point t0_;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool>                     started_;
    std::atomic<bool>                     workload_done_;
    std::int64_t                          final_position_ = -1; // the provider's, at stop
    std::atomic<int>                      members_{0};          // of the last view
    std::chrono::steady_clock::time_point workload_end_;        // main thread only
    RowLocks                              locks_;
};

} // namespace standin

#endif // ORVANE_STANDIN_NODE_HPP
