// Test support: layers that record what reaches them, and wire_copy.
//
// RecordingTop is a top layer that keeps every upcall (source, view id, order, user
// type, to_seq, error, view copy and the bytes from the read position) and sends
// payloads down with any meta.  RecordingBottom is a bottom layer that keeps a wire copy
// and the meta of every datagram sent down to it, answers with a chosen result, and
// sends datagrams up as if they came from the network.  Both count their timer passes
// in a shared log so tests can check the order.  Single-threaded, like the stacks in a
// simulated network.
#ifndef TESSEL_TESTS_RECORDING_LAYERS_HPP
#define TESSEL_TESTS_RECORDING_LAYERS_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessel/protolay.hpp"

namespace tessel {
namespace test {

// What a socket delivers for dg: its used header bytes and payload bytes in one new
// payload, empty header area, read position 0.
Datagram wire_copy(const Datagram& dg);

// dg's bytes from the read position on (header part, then payload).
ov::Buffer readable_bytes(const Datagram& dg);

struct UpRecord {
    const void* id;
    UUID        source;
    ViewId      source_view_id;
    uint8_t     user_type;
    Order       order;
    int64_t     to_seq;
    int         err_no;
    bool        has_view;
    View        view;
    ov::Buffer  payload; // readable bytes
};

struct DownRecord {
    Datagram wire; // wire_copy of what came down
    uint8_t  user_type;
    Order    order;
    UUID     source;
    UUID     target;
    int      segment;
};

// Names of layers whose handle_timers ran, in order.
typedef std::vector<std::string> TimerLog;

class RecordingTop : public Toplay {
public:
    explicit RecordingTop(ov::Config& conf, const std::string& name = "top", TimerLog* log = nullptr)
        : Toplay(conf), name_(name), log_(log)
    {}

    void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) override;

    // Sends bytes down as a new datagram.
    int send(const std::string& bytes, const ProtoDownMeta& dm = ProtoDownMeta());
    int send(Datagram& dg, const ProtoDownMeta& dm = ProtoDownMeta()) { return send_down(dg, dm); }
    // Hands a view down as the stable view.
    void hand_down(const View& view) { set_stable_view(view); }

    ov::datetime::Date handle_timers() override;
    bool set_param(const std::string& key, const std::string& value, sync_param_cb_t& cb) override;

    std::vector<UpRecord>                    ups;
    // Runs after each upcall is recorded (a test may throw from it).
    std::function<void(const UpRecord&)>     on_up;
    std::map<std::string, std::string>       params; // keys taken (take_keys)
    std::vector<std::string>                 take_keys;
    ov::datetime::Date                       next_timer{ov::datetime::Date::max()};

private:
    std::string name_;
    TimerLog*   log_;
};

class RecordingBottom : public Protolay {
public:
    explicit RecordingBottom(ov::Config& conf, const std::string& name = "bottom", TimerLog* log = nullptr)
        : Protolay(conf), name_(name), log_(log)
    {}

    int  handle_down(Datagram& dg, const ProtoDownMeta& dm) override;
    // From the event loop (or a test): passed up unchanged.
    void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) override;
    void handle_stable_view(const View& view) override { stable_views.push_back(view); }
    void handle_evict(const UUID& uuid) override { evicted.push_back(uuid); }
    std::string handle_get_address(const UUID& uuid) const override;
    ov::datetime::Date handle_timers() override;
    bool set_param(const std::string& key, const std::string& value, sync_param_cb_t& cb) override;

    // Sends a datagram up as if received from source.
    void deliver(const Datagram& dg, const UUID& source = UUID::nil())
    {
        send_up(dg, ProtoUpMeta(source));
    }

    std::vector<DownRecord>            downs;
    std::vector<View>                  stable_views;
    std::vector<UUID>                  evicted;
    std::map<UUID, std::string>        addresses;
    std::map<std::string, std::string> params;
    std::vector<std::string>           take_keys;
    int                                result = 0; // what handle_down answers
    ov::datetime::Date                 next_timer{ov::datetime::Date::max()};

private:
    std::string name_;
    TimerLog*   log_;
};

} // namespace test
} // namespace tessel

#endif // TESSEL_TESTS_RECORDING_LAYERS_HPP
