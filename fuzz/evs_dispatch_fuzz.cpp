// Datagrams from peers into a running EVS machine.  The first byte chooses the state
// (even: operational alone in its own view, odd: gathering); the rest is cut into
// datagrams, each a header of three bytes (transport source among three peers, length
// in two bytes) and its bytes, with the clock moved and the timers run in between.
// Whatever peers send, the machine drops or handles it: a fatal error or any other
// exception leaving the receive path is a finding.  None of the three peers is a member
// of the machine's view, so every fatal error here is one a stranger could cause.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "evs_proto.hpp"
#include "ov_log.h"
#include "sim_time.hpp"
#include "tessel/conf.hpp"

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

class Top : public Toplay {
public:
    explicit Top(ov::Config& conf) : Toplay(conf) {}
    void handle_up(const void*, const Datagram&, const ProtoUpMeta&) override {}
};

// What costs more than a run to make is made once per process: the registry, the URI,
// the identities.  What an input can change is made anew for each: the machine, the
// registry it writes its settings into (a copy), and the clock (its fixed start), so that
// an input runs the same way whatever ran before it.
struct Once {
    Once()
    {
        // Every dropped datagram is a warning line: written out they would be most of
        // the run.
        ov_conf_set_log_callback([](int, const char*) {});
        Conf::register_params(registry);
    }
    ov::Config    registry;
    const ov::URI uri{"evs://localhost"};
    const UUID    self     = peer(0);
    const UUID    peers[3] = {peer(1), peer(2), peer(3)};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Once* const once = new Once();
    if (size < 1) return 0;
    orv_testing::SimTime clock;
    ov::Config           conf(once->registry);
    Sink  sink(conf);
    Proto proto(conf, once->self, 0, once->uri);
    Top   top(conf);
    Protostack stack;
    stack.push_proto(&sink);
    stack.push_proto(&proto);
    stack.push_proto(&top);
    proto.connect(true); // alone: installs its own view
    if (data[0] & 1) proto.shift_to(Proto::S_GATHER, true);

    size_t pos = 1;
    while (pos + 3 <= size) {
        UUID const& from = once->peers[data[pos] % 3];
        size_t     len  = static_cast<size_t>(data[pos + 1]) | (static_cast<size_t>(data[pos + 2]) << 8);
        pos += 3;
        if (len > size - pos) len = size - pos;
        ov::Buffer const b(data + pos, data + pos + len);
        pos += len;
        proto.handle_up(&sink, Datagram(b), ProtoUpMeta(from));
        if (proto.state() == Proto::S_CLOSED) break;
        clock.advance(ov::datetime::Period(static_cast<long long>(len % 7) * 300000000LL));
        (void)proto.handle_timers();
    }
    stack.pop_proto(&top);
    stack.pop_proto(&proto);
    stack.pop_proto(&sink);
    return 0;
}
