// Command-line options of the stand-in database server.  Everything a node of a group
// needs is an option: the provider and its option string, the node's name and
// addresses, its data directory, the group to join, and the shape of the workload.
// Thread safety: parse_options is pure; Options is a plain value.
#ifndef ORVANE_STANDIN_OPTIONS_HPP
#define ORVANE_STANDIN_OPTIONS_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace standin {

// Bad use of the program: the message is one line, without the program name.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string   provider;               // path of the provider library
    std::string   provider_options;       // the provider's option string
    std::string   name         = "node1"; // member name published to the group
    std::string   address;                // this node's own address ("" = provider's)
    std::string   incoming;               // where clients reach this node ("" = unset)
    std::string   data_dir     = "orvane-data";
    std::string   cluster_name = "orvane";
    std::string   cluster_url  = "dummy://";
    std::string   donor;                  // preferred state donor ("" = any)
    std::uint64_t damage_snapshots = 0;   // the first N snapshots donated go out damaged
    bool          bootstrap    = false;   // start a new primary component
    std::string   sst_method   = "none";  // snapshot method asked of a donor
    unsigned      clients      = 4;       // client threads
    unsigned      appliers     = 2;       // applier threads in the receive entry
    double        duration     = 10;      // seconds of workload; 0 = until a signal
    std::uint64_t transactions = 0;       // stop after this many commits; 0 = no limit
    std::uint64_t key_space    = 10000;   // distinct keys the clients write
    unsigned      key_bytes    = 0;       // keys padded to this length ("k000123"); 0 = as is
    bool          disjoint     = false;   // every client writes keys of its own only
    unsigned      keys_per_trx = 1;       // rows per transaction
    std::size_t   ws_bytes     = 100;     // data bytes per transaction
    bool          replication  = true;    // off: commit locally without the provider
    bool          hold         = false;   // after the workload, serve until a signal
    bool          wait_start   = false;   // start the workload on SIGUSR2 only
    std::string   status_file;            // one-line status rewritten every interval
    std::string   control_file;           // provider options to apply at run time
    std::string   acked_log;              // acknowledged commits appended here ("" = none)
    double        interval     = 1;       // seconds between progress lines
    bool          verbose      = false;   // show the provider's INFO and DEBUG lines
    std::uint64_t seed         = 1;       // of the clients' key choice
    bool          record_latency = false; // keep every commit's latency and print p50/p99
    std::string   workload     = "blind"; // blind, bank, counter or mix
    std::uint64_t accounts     = 300;     // bank accounts (bank, mix)
    std::uint64_t counters     = 8;       // hot counters (counter, mix)
    std::size_t   blob_max     = 4u << 20; // largest blind write of mix
    double        iso_rate     = 1;       // isolated statements per second (mix)
    double        po_rate      = 2;       // preordered write sets per second (mix)
    std::string   causal_log;             // causal writes acknowledged here, for a peer
    std::string   causal_peer;            // a peer's causal log, read back causally
    double        lock_wait    = 2;       // seconds a client waits for a row lock
    std::string   log_damage   = "refuse"; // a damaged commit log: refuse, or start from
                                           // its sound part ("sound")
};

// With --disjoint, client c of a node writes only the keys of its own block of
// --keys keys: block c * kDisjointNodes + seed mod kDisjointNodes.  Nodes whose seeds
// differ modulo kDisjointNodes never share a key, whatever their numbers of clients.
constexpr unsigned kDisjointNodes = 16;
[[nodiscard]] inline std::uint64_t disjoint_block(const Options& o, unsigned client)
{
    return std::uint64_t(client) * kDisjointNodes + o.seed % kDisjointNodes;
}

// Snapshot methods this server can serve or ask for.  A method is a name, never a
// command: nothing is run through a shell.
[[nodiscard]] const std::vector<std::string>& known_sst_methods();

// Parses the arguments after the program name.  Throws UsageError on anything unknown,
// missing or out of range.  "--help" sets *help (when given) and returns the defaults.
[[nodiscard]] Options parse_options(const std::vector<std::string>& args, bool* help = nullptr);

[[nodiscard]] std::string usage_text(const std::string& program);

} // namespace standin

#endif // ORVANE_STANDIN_OPTIONS_HPP
