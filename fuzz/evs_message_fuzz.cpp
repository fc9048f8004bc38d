// EVS messages from any bytes.  The first byte chooses the path: below 0x80 the rest is
// read as a message of kind (byte % 8) with its own reader, and what parses must write
// back and read equal; from 0x80 on the rest goes into the receive path of a machine
// that knows two peers, as sent by one of them, an unknown node or nobody.  Failures
// may be exceptions of the library or drops; nothing may read past the bytes, crash or
// hold on to memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "evs_proto.hpp"
#include "ov_log.h"
#include "tessel/conf.hpp"

namespace tessel {
namespace evs {

// The machine's private state this target sets up.
struct ProtoAccess {
    static NodeMap& known(Proto& p) { return p.known_; }
    static View& current_view(Proto& p) { return p.current_view_; }
    static Proto::State& state(Proto& p) { return p.state_; }
    static InputMap& input_map(Proto& p) { return *p.input_map_; }
};

} // namespace evs
} // namespace tessel

namespace {

using namespace tessel;
using namespace tessel::evs;

UUID peer(uint8_t n)
{
    ov_uuid_t u = OV_UUID_NIL;
    for (size_t i = 0; i < sizeof(u.data); ++i) u.data[i] = static_cast<uint8_t>(n * 16 + i + 1);
    return UUID(u);
}

class Sink : public Protolay {
public:
    explicit Sink(ov::Config& conf) : Protolay(conf) {}
    int  handle_down(Datagram&, const ProtoDownMeta&) override { return 0; }
    void handle_up(const void*, const Datagram&, const ProtoUpMeta&) override {}
};

struct Machine {
    Machine() : conf(), sink(), proto()
    {
        ov_conf_set_log_callback([](int, const char*) {});
        Conf::register_params(conf);
        sink.reset(new Sink(conf));
        proto.reset(new Proto(conf, peer(0), 0, ov::URI("evs://localhost")));
        stack.push_proto(sink.get());
        stack.push_proto(proto.get());
        proto->shift_to(Proto::S_JOINING, true);
        proto->shift_to(Proto::S_GATHER, true);
        View v(0, ViewId(V_REG, peer(0), 1));
        for (uint8_t i = 0; i < 3; ++i) v.add_member(peer(i), 0);
        ProtoAccess::current_view(*proto) = v;
        for (uint8_t i = 1; i < 3; ++i) {
            auto it = ProtoAccess::known(*proto).insert_unique(std::make_pair(peer(i), evs::Node(*proto)));
            NodeMap::value(it).set_index(i);
        }
        // One input-map slot per member, as an installed view has.
        ProtoAccess::input_map(*proto).clear();
        ProtoAccess::input_map(*proto).reset(3);
    }
    ov::Config               conf;
    std::unique_ptr<Sink>    sink;
    std::unique_ptr<Proto>   proto;
    Protostack               stack;
};

template <typename M> void round_trip(const std::vector<uint8_t>& bytes)
{
    M m;
    size_t end = 0;
    try {
        end = m.unserialize(bytes.data(), bytes.size(), 0);
    } catch (const ov::Exception&) {
        return;
    }
    // A repeated delayed-list entry is read once, so only the size of what was kept
    // must match.
    if (end > bytes.size() || m.serial_size() > end) std::abort();
    size_t const n = m.serial_size();
    std::vector<uint8_t> back(n);
    if (m.serialize(back.data(), back.size(), 0) != n) std::abort();
    M again;
    if (again.unserialize(back.data(), back.size(), 0) != n || !(again == m)) std::abort();
    if (again.delayed_list() != m.delayed_list()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::vector<uint8_t> const bytes(data + 1, data + size);
    if (data[0] < 0x80) {
        switch (data[0] % 8) {
        case 0: round_trip<Message>(bytes); break;
        case 1: round_trip<UserMessage>(bytes); break;
        case 2: round_trip<DelegateMessage>(bytes); break;
        case 3: round_trip<GapMessage>(bytes); break;
        case 4: round_trip<JoinMessage>(bytes); break;
        case 5: round_trip<InstallMessage>(bytes); break;
        case 6: round_trip<LeaveMessage>(bytes); break;
        case 7: round_trip<DelayedListMessage>(bytes); break;
        }
        return 0;
    }
    static Machine m;
    UUID const from = (data[0] & 3) == 3 ? UUID::nil() : peer(static_cast<uint8_t>(1 + (data[0] & 3)));
    m.proto->handle_up(m.sink.get(), Datagram(ov::Buffer(bytes.begin(), bytes.end())), ProtoUpMeta(from));
    return 0;
}
