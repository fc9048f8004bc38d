// orvane::Vexa: the replicator's group service over the real service connection
// (vexa_conn_t).  Every operation forwards to one vexa_* function with the connection
// first and returns its result unchanged, except construction (a null connection
// throws), caused (retries -EAGAIN until its deadline), join, param_set and param_get
// (failures become exceptions).
// The adapter owns the connection: created by the constructor, freed by the destructor
// (which does not close it: close() first).  The registry and the cache are borrowed
// and must outlive it.  Thread safety: adds no locking; the service is safe for
// concurrent use.
#ifndef ORVANE_VEXA_ADAPTER_HPP
#define ORVANE_VEXA_ADAPTER_HPP

#include "ov_config.hpp"
#include "trovel.hpp"
#include "vexa_i.hpp"

struct vexa_conn;

namespace orvane {

struct VexaInspector;

class Vexa : public VexaI {
public:
    // Throws the fatal ov::Exception "could not create vexa connection".
    Vexa(ov::Config& config, trovel::Trovel& cache, int repl_proto_ver, int appl_proto_ver,
         const char* node_name, const char* node_incoming);
    ~Vexa() override;

    Vexa(const Vexa&)            = delete;
    Vexa& operator=(const Vexa&) = delete;

    ssize_t connect(const std::string& cluster_name, const std::string& cluster_url,
                    bool bootstrap) override;
    ssize_t set_initial_position(const xelt_uuid_t& uuid, vexa_seqno_t seqno) override;
    void    close() override;
    ssize_t recv(vexa_action& act) override;
    ssize_t sendv(const WriteSetVector& actv, size_t act_len, vexa_act_type_t act_type,
                  bool scheduled) override;
    ssize_t send(const void* act, size_t act_len, vexa_act_type_t act_type, bool scheduled) override;
    ssize_t replv(const WriteSetVector& actv, vexa_action& act, bool scheduled) override;
    ssize_t repl(vexa_action& act, bool scheduled) override;
    // Throws ETIMEDOUT once `wait_until` has come with the group still exchanging state,
    // or the service's error number.
    void    caused(vexa_seqno_t& seqno, ov::datetime::Date& wait_until) override;
    ssize_t schedule() override;
    ssize_t interrupt(ssize_t handle) override;
    ssize_t resume_recv() override;
    ssize_t set_last_applied(vexa_seqno_t last_applied) override;
    ssize_t request_state_transfer(int version, const void* req, ssize_t req_len,
                                   const std::string& sst_donor, const ov_uuid_t& ist_uuid,
                                   vexa_seqno_t ist_seqno, vexa_seqno_t* seqno_l) override;
    ssize_t desync(vexa_seqno_t* seqno_l) override;
    // Throws "vexa_join(<seqno>) failed".
    void         join(vexa_seqno_t seqno) override;
    vexa_seqno_t local_sequence() override;
    void         get_stats(vexa_stats* stats) const override;
    void         flush_stats() override;
    void         get_status(ov::Status& status) const override;
    // ov::NotFound for a key nobody knows; "Setting '<key>' to '<value>' failed" else.
    void   param_set(const std::string& key, const std::string& value) override;
    // Always throws ENOSYS "Not implemented: param_get".
    char*  param_get(const std::string& key) const override;
    size_t max_action_size() const override;

    void fetch_pfs_info(xelt_node_info_t* entries, uint32_t size);
    void join_notification();

    // Marks this node as an arbitrator (before connect); 0 or a negative error.
    [[nodiscard]] long set_arbitrator();

private:
    friend struct VexaInspector; // tests reach the connection

    vexa_conn* const conn_;
};

} // namespace orvane

#endif // ORVANE_VEXA_ADAPTER_HPP
