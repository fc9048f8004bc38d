/*
 * Turns the program's arguments into an Options value and holds the help text. parse_options
 * starts from the defaults in Options and hands each option's text to a setter found by name in a
 * table. The setters pass it through small checkers that throw UsageError with the option's name
 * in the message, so a bad value stops the parse at once. Checks that involve several options run
 * after the loop, which keeps the order of the arguments free.
 */
#include "standin_options.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace standin {

const std::vector<std::string>& known_sst_methods()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<std::string> methods{"none", "socket"};
    return methods;
}

namespace {

// Reads a whole decimal number within lo..hi, both ends allowed. The digits-only test comes first
// because strtoull would skip leading blanks and accept a sign: "-1" would come back as
// 18446744073709551615 and pass any check whose hi is UINT64_MAX.
std::uint64_t to_uint(const std::string& opt, const std::string& v, std::uint64_t lo,
                      std::uint64_t hi)
{
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(opt + ": '" + v + "' is not a whole number");
    // strtoull reports overflow through errno but never clears it, so an old ERANGE would condemn
    // a good number. The range test alone would not do: 18446744073709551616 is returned as the
    // largest value, which is within bounds when hi is UINT64_MAX.
    errno          = 0;
    auto const n   = std::strtoull(v.c_str(), nullptr, 10);
    if (errno == ERANGE || n < lo || n > hi)
        throw UsageError(opt + ": " + v + " is outside " + std::to_string(lo) + ".." +
                         std::to_string(hi));
    return n;
}

// Reads a finite decimal number from lo to 1e7; the per-second rates go through here as well as
// the times. Fractions and exponents are accepted, so "0.5" and "1e3" both work.
double to_seconds(const std::string& opt, const std::string& v, double lo)
{
    char*        end = nullptr;
    errno            = 0;
    // An empty value never reaches strtod, and end then stays null; the test below looks at
    // v.empty() and end before it reads *end, and that order must stay. *end catches trailing text
    // such as "5s". isfinite is needed for "nan", which compares false with both bounds and would
    // otherwise pass.
    double const d   = v.empty() ? NAN : std::strtod(v.c_str(), &end);
    if (v.empty() || errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(d) ||
        d < lo || d > 1e7)
        throw UsageError(opt + ": '" + v + "' is not a number of seconds");
    return d;
}

// The words are matched exactly, in lower case: "on" is taken, "ON" throws.
bool to_switch(const std::string& opt, const std::string& v)
{
    if (v == "on" || v == "yes" || v == "1" || v == "true") return true;
    if (v == "off" || v == "no" || v == "0" || v == "false") return false;
    throw UsageError(opt + ": '" + v + "' is neither on nor off");
}

// For options where an empty value is refused. The setters of --options, --address, --incoming and
// --donor do not use it, so "--donor=" is valid and puts back the default of any donor.
std::string nonempty(const std::string& opt, const std::string& v)
{
    if (v.empty()) throw UsageError(opt + ": the value is empty");
    return v;
}

} // namespace

// Each setter assigns its field, so an option given twice keeps the last value. An error leaves by
// exception, and the caller never gets a half-filled Options.
Options parse_options(const std::vector<std::string>& args, bool* help)
{
    Options o;
    using Setter = std::function<void(const std::string& opt, const std::string& v)>;
    // The setters capture o by reference, so the table is only good for this one call and cannot
    // be made static. Each gets the option's name as k, for messages, and its text as v. Bounds
    // stand here and defaults in Options: a number narrowed to unsigned has been checked against a
    // small upper bound first, such as 1024 for --clients, so the cast loses nothing.
    const std::map<std::string, Setter> with_value{
        {"--provider", [&](auto& k, auto& v) { o.provider = nonempty(k, v); }},
        {"--options", [&](auto&, auto& v) { o.provider_options = v; }},
        {"--name", [&](auto& k, auto& v) { o.name = nonempty(k, v); }},
        {"--address", [&](auto&, auto& v) { o.address = v; }},
        {"--incoming", [&](auto&, auto& v) { o.incoming = v; }},
        {"--data-dir", [&](auto& k, auto& v) { o.data_dir = nonempty(k, v); }},
        {"--cluster-name", [&](auto& k, auto& v) { o.cluster_name = nonempty(k, v); }},
        {"--cluster-url", [&](auto& k, auto& v) { o.cluster_url = nonempty(k, v); }},
        {"--donor", [&](auto&, auto& v) { o.donor = v; }},
        {"--damage-snapshots",
         [&](auto& k, auto& v) { o.damage_snapshots = to_uint(k, v, 0, UINT64_MAX); }},
        {"--sst-method",
         [&](auto& k, auto& v) {
             // Checked against the shared list, so a method added to known_sst_methods is accepted
             // here without another change.
             auto const& m = known_sst_methods();
             if (std::find(m.begin(), m.end(), v) == m.end())
                 throw UsageError(k + ": unknown snapshot method '" + v + "'");
             o.sst_method = v;
         }},
        {"--clients", [&](auto& k, auto& v) { o.clients = unsigned(to_uint(k, v, 0, 1024)); }},
        {"--appliers", [&](auto& k, auto& v) { o.appliers = unsigned(to_uint(k, v, 1, 256)); }},
        {"--duration", [&](auto& k, auto& v) { o.duration = to_seconds(k, v, 0); }},
        {"--transactions",
         [&](auto& k, auto& v) { o.transactions = to_uint(k, v, 0, UINT64_MAX); }},
        {"--keys", [&](auto& k, auto& v) { o.key_space = to_uint(k, v, 1, UINT64_MAX); }},
        {"--key-bytes", [&](auto& k, auto& v) { o.key_bytes = unsigned(to_uint(k, v, 2, 20)); }},
        {"--keys-per-trx",
         [&](auto& k, auto& v) { o.keys_per_trx = unsigned(to_uint(k, v, 1, 1024)); }},
        {"--ws-size", [&](auto& k, auto& v) { o.ws_bytes = to_uint(k, v, 0, 64u << 20); }},
        {"--replication", [&](auto& k, auto& v) { o.replication = to_switch(k, v); }},
        {"--status-file", [&](auto& k, auto& v) { o.status_file = nonempty(k, v); }},
        {"--control", [&](auto& k, auto& v) { o.control_file = nonempty(k, v); }},
        {"--acked-log", [&](auto& k, auto& v) { o.acked_log = nonempty(k, v); }},
        {"--interval", [&](auto& k, auto& v) {
             // The lower bound keeps out an interval of zero.
             o.interval = to_seconds(k, v, 0.01);
         }},
        {"--seed", [&](auto& k, auto& v) { o.seed = to_uint(k, v, 0, UINT64_MAX); }},
        {"--workload",
         [&](auto& k, auto& v) {
             if (v != "blind" && v != "bank" && v != "counter" && v != "mix")
                 throw UsageError(k + ": unknown workload '" + v + "'");
             o.workload = v;
         }},
        {"--accounts", [&](auto& k, auto& v) { o.accounts = to_uint(k, v, 2, 1u << 20); }},
        {"--counters", [&](auto& k, auto& v) { o.counters = to_uint(k, v, 1, 1u << 20); }},
        {"--blob-max", [&](auto& k, auto& v) { o.blob_max = to_uint(k, v, 128, 64u << 20); }},
        {"--iso-rate", [&](auto& k, auto& v) { o.iso_rate = to_seconds(k, v, 0); }},
        {"--po-rate", [&](auto& k, auto& v) { o.po_rate = to_seconds(k, v, 0); }},
        {"--causal-log", [&](auto& k, auto& v) { o.causal_log = nonempty(k, v); }},
        {"--causal-peer", [&](auto& k, auto& v) { o.causal_peer = nonempty(k, v); }},
        {"--lock-wait", [&](auto& k, auto& v) { o.lock_wait = to_seconds(k, v, 0.001); }},
        {"--log-damage",
         [&](auto& k, auto& v) {
             // Only the word is checked here; the choice between the two is left to the code that
             // opens the commit log.
             if (v != "refuse" && v != "sound")
                 throw UsageError(k + ": '" + v + "' is neither refuse nor sound");
             o.log_damage = v;
         }},
    };
    // i is also moved on inside the body, when an option takes its value from the next argument.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string       opt = args[i];
        std::string       value;
        bool              has_value = false;
        auto const        eq        = opt.find('=');
        // Splits at the first '=' only, so the value may hold more of them: "--options=a=1; b=2"
        // becomes option "--options" with value "a=1; b=2". An argument that does not begin with
        // "--" is left whole.
        if (opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value     = opt.substr(eq + 1);
            opt       = opt.substr(0, eq);
            has_value = true;
        }
        // Returns at once: arguments after it are not read and the checks below the loop are
        // skipped, while options before it have already been applied or have thrown. A caller
        // should therefore look at *help before using the result.
        if (opt == "--help" || opt == "-h") {
            if (help != nullptr) *help = true;
            return o;
        }
        // Switches never take the next argument. "--verbose=off" turns one off, but in "--verbose
        // off" the word "off" is read as an option of its own and throws.
        if (opt == "--bootstrap" || opt == "--verbose" || opt == "--latency" ||
            opt == "--hold" || opt == "--disjoint" || opt == "--wait-start") {
            // The chain of conditions picks the bool field itself, not a copy, and the assignment
            // at its end writes to it. --latency has no test of its own and falls to the last
            // branch, so a switch added to the list above needs a branch here, or it would set
            // record_latency.
            bool const on = has_value ? to_switch(opt, value) : true;
            (opt == "--bootstrap"  ? o.bootstrap
             : opt == "--verbose"  ? o.verbose
             : opt == "--hold"     ? o.hold
             : opt == "--disjoint" ? o.disjoint
             : opt == "--wait-start" ? o.wait_start
                                   : o.record_latency) = on;
            continue;
        }
        // Names must match in full; abbreviations and stray words end in the error below.
        auto const it = with_value.find(opt);
        if (it == with_value.end()) throw UsageError("unknown option '" + opt + "'");
        // has_value, not an empty value, decides whether to look further, so "--donor=" does not
        // swallow the argument after it. The next argument is taken as it stands, even when it
        // begins with "--": "--donor --name" asks for a donor called "--name".
        if (!has_value) {
            if (i + 1 >= args.size()) throw UsageError(opt + " needs a value");
            value = args[++i];
        }
        it->second(opt, value);
    }
    // Has to wait until all arguments are read, since the largest key depends on --keys,
    // --disjoint, --clients and --seed. With --disjoint it comes from the block of the last
    // client; max() keeps --clients 0 from wrapping around at the subtraction.
    if (o.key_bytes > 0) {
        // "k" and the digits of the largest key number must fit.
        std::uint64_t const top =
            (o.disjoint ? disjoint_block(o, std::max(o.clients, 1u) - 1) + 1 : 1) * o.key_space;
        // With the defaults of 10000 keys, 4 clients and seed 1, --disjoint gives the last client
        // block 3 * 16 + 1 = 49, so top is 50 * 10000 = 500000. That is six digits and the "k",
        // and --key-bytes 6 is refused while 7 passes. Without --disjoint top is 10000, and 6 is
        // enough.
        if (std::to_string(top).size() + 1 > o.key_bytes)
            throw UsageError("--key-bytes: " + std::to_string(o.key_bytes) +
                             " bytes do not hold keys up to " + std::to_string(top));
    }
    // Also left to the end, because "--replication off", which makes the provider unnecessary, may
    // come after any other option.
    if (o.replication && o.provider.empty())
        throw UsageError("--provider is required (the path of the provider library)");
    return o;
}

// The defaults in brackets are plain text, not taken from Options. A changed default, bound,
// workload name or option has to be changed here by hand as well. --print-log is described here
// but has no entry in parse_options, which would throw on it, so the caller must deal with it
// before parsing.
std::string usage_text(const std::string& program)
{
    return "usage: " + program + " --provider LIB [options]\n"
        "A stand-in database server: loads the provider library, joins or starts a group\n"
        "and runs a key-value workload through it, then checks its table.\n"
        "  --provider LIB        provider library to load\n"
        "  --options STR         provider option string (\"key=value; ...\")\n"
        "  --name NAME           member name (node1)\n"
        "  --address ADDR        this node's own address\n"
        "  --incoming ADDR       where clients reach this node\n"
        "  --data-dir DIR        data directory, created when missing (orvane-data)\n"
        "  --cluster-name NAME   group name (orvane)\n"
        "  --cluster-url URL     group address (dummy://, the loop-back backend)\n"
        "  --bootstrap           start a new primary component\n"
        "  --donor NAME          preferred state donor\n"
        "  --damage-snapshots N  the first N snapshots this node donates go out with a\n"
        "                        byte changed, as if damaged on the way (a test of the\n"
        "                        joiner's checks; 0)\n"
        "  --sst-method NAME     snapshot method: none, or socket (the donor's table over a\n"
        "                        loopback socket)\n"
        "  --clients N           client threads (4)\n"
        "  --appliers N          applier threads (2)\n"
        "  --duration SEC        workload length, 0 = until SIGINT/SIGTERM (10)\n"
        "  --transactions N      stop after N commits, 0 = no limit (0)\n"
        "  --keys N              distinct keys (10000)\n"
        "  --keys-per-trx N      rows per transaction (1)\n"
        "  --key-bytes N         keys of exactly N bytes, zero-padded (0: unpadded)\n"
        "  --disjoint            each client writes keys of its own (no conflicts): a\n"
        "                        block of --keys keys per client, apart from those of\n"
        "                        nodes whose --seed differs modulo 16\n"
        "  --ws-size BYTES       data bytes per transaction (100)\n"
        "  --replication on|off  off commits locally without the provider (on)\n"
        "  --hold                after the workload keep serving the group (applying what\n"
        "                        others commit) until SIGINT or SIGTERM; SIGUSR1 ends the\n"
        "                        workload early\n"
        "  --wait-start          once synced, start the workload only on SIGUSR2 (a driver\n"
        "                        starts every node's at once)\n"
        "  --status-file PATH    one-line status, rewritten every interval\n"
        "  --interval SEC        seconds between progress lines (1)\n"
        "  --control PATH        a file of provider options (\"key=value; ...\", a line at a\n"
        "                        time) applied at run time when it appears; removed once\n"
        "                        read\n"
        "  --acked-log PATH      appends '<seqno> <checksum>' for every commit a client got\n"
        "                        acknowledged (the checksum of its rows, as --print-log\n"
        "                        shows it), written before the client goes on\n"
        "  --latency             print the commit latency (p50, p99) at the end\n"
        "  --seed N              seed of the key choice (1)\n"
        "  --workload NAME       blind (rows of --ws-size bytes on random keys), bank\n"
        "                        (moves between --accounts balances whose sum must not\n"
        "                        change), counter (increments of --counters hot rows, none\n"
        "                        lost), or mix (bank and counter, blind writes of sizes up\n"
        "                        to --blob-max, isolated statements and preordered write\n"
        "                        sets at their rates, causal writes) (blind)\n"
        "  --accounts N          bank accounts (300)\n"
        "  --counters N          counters (8)\n"
        "  --blob-max BYTES      largest blind write of mix (4 MiB)\n"
        "  --iso-rate N          isolated statements per second of mix (1)\n"
        "  --po-rate N           preordered write sets per second of mix (2)\n"
        "  --causal-log PATH     mix: '<key> <value>' appended for each causal write once\n"
        "                        acknowledged\n"
        "  --causal-peer PATH    another node's causal log: each line read back through\n"
        "                        the causal-read entry, the value must be there\n"
        "  --lock-wait SEC       how long a client waits for a row lock (2)\n"
        "  --log-damage WHAT     a commit log found damaged (a record failing its check,\n"
        "                        or the file gone): refuse to start (refuse, the\n"
        "                        default), or start from the whole records before the\n"
        "                        damage (sound), the damaged file kept as\n"
        "                        commits.log.damaged, when the provider's own position is\n"
        "                        not past them\n"
        "  --verbose             show the provider's INFO and DEBUG lines\n"
        "\n"
        "  " + program + " --print-log DIR [FROM]   prints '<seqno> <digest> <checksum>'\n"
        "                        per commit of DIR's commit log (from seqno FROM on; the\n"
        "                        checksum of its rows, or 'snapshot' for a loaded\n"
        "                        snapshot) and exits\n";
}

} // namespace standin
