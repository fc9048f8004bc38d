// Primary-component messages from any bytes: what the reader accepts must write back to
// the bytes it consumed, apart from record bits that mean nothing, and read equal; else
// one of the library's exceptions.  The same bytes then go up into layers in a primary
// and in a non-primary component, which must drop them or handle them without crashing:
// from the member a protocol check may stop the layer with an ov::Exception, from a node
// that is no member nothing may stop it (a fatal error there is a finding).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ov_exception.hpp"
#include "ov_log.h"
#include "pc_message.hpp"
#include "pc_proto.hpp"
#include "tessel/conf.hpp"

using namespace tessel;

namespace {

UUID uuid_of(uint8_t b)
{
    ov_uuid_t u = OV_UUID_NIL;
    for (size_t i = 0; i < sizeof(u.data); ++i) u.data[i] = static_cast<uint8_t>(b + i);
    return UUID(u);
}

// Keeps what is sent down (as the bytes a socket would deliver) and drops what comes up.
class Sink : public Protolay {
public:
    explicit Sink(ov::Config& c) : Protolay(c) {}
    int handle_down(Datagram& dg, const ProtoDownMeta&) override
    {
        Datagram copy(dg);
        copy.normalize();
        sent.push_back(copy);
        return 0;
    }
    void handle_up(const void*, const Datagram&, const ProtoUpMeta&) override {}
    std::vector<Datagram> sent;
};

// The registry is made once per process.  Each layer gets a copy of it: the layer writes
// its settings back (a member's install may change this node's weight), and a finding
// must not depend on what the inputs before it did.
const ov::Config& registry()
{
    static const ov::Config* const r = [] {
        ov::Config* c = new ov::Config();
        Conf::register_params(*c);
        return c;
    }();
    return *r;
}

struct Layer {
    explicit Layer(bool prim) : conf(registry()), bottom(conf), pc(conf, uuid_of(1), 0), top(conf)
    {
        stack.push_proto(&bottom);
        stack.push_proto(&pc);
        stack.push_proto(&top);
        pc.connect(prim);
        View tv(0, ViewId(V_TRANS, uuid_of(1), 0));
        tv.add_member(uuid_of(1));
        pc.handle_up(nullptr, Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &tv));
        View rv(0, ViewId(V_REG, uuid_of(1), 1));
        rv.add_member(uuid_of(1));
        pc.handle_up(nullptr, Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &rv));
        // Its own state message and install come back to it.
        for (size_t i = 0; i < bottom.sent.size(); ++i) {
            const Datagram dg(bottom.sent[i]);
            pc.handle_up(nullptr, dg, ProtoUpMeta(uuid_of(1), rv.id(), nullptr, 0xff, O_SAFE, int64_t(i)));
        }
        if (pc.state() != (prim ? pc::Proto::S_PRIM : pc::Proto::S_NON_PRIM)) std::abort();
    }
    ov::Config conf;
    Sink       bottom;
    pc::Proto  pc;
    Sink       top;
    Protostack stack;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every dropped message is a log line: written out they would be most of the run.
    static const bool quiet = [] {
        ov_conf_set_log_callback([](int, const char*) {});
        return true;
    }();
    (void)quiet;
    const std::vector<uint8_t> bytes(data, data + size);
    pc::Message                m;
    bool                       ok = true;
    try {
        const size_t end = m.unserialize(bytes.data(), bytes.size(), 0);
        if (end > bytes.size() || end != m.serial_size()) std::abort();
        std::vector<uint8_t> out(end);
        if (m.serialize(out.data(), out.size(), 0) != end) std::abort();
        pc::Message again;
        if (again.unserialize(out.data(), out.size(), 0) != end) std::abort();
        if (again.node_map() != m.node_map() || again.seq() != m.seq() || again.flags() != m.flags()) std::abort();
    } catch (const ov::Exception&) {
        ok = false;
    }
    (void)ok;
    for (bool prim : {true, false}) {
        try {
            Layer l(prim);
            l.pc.handle_up(nullptr, Datagram(ov::Buffer(bytes.begin(), bytes.end())),
                           ProtoUpMeta(uuid_of(1), ViewId(), nullptr, 0, O_SAFE, 0));
        } catch (const ov::Exception&) {
        }
        Layer l(prim);
        try {
            l.pc.handle_up(nullptr, Datagram(ov::Buffer(bytes.begin(), bytes.end())),
                           ProtoUpMeta(uuid_of(9), ViewId(), nullptr, 0, O_SAFE, 0));
        } catch (const ov::Exception& e) {
            if (e.get_errno() == ENOTRECOVERABLE) {
                std::fprintf(stderr, "fatal from a non-member: %s\n", e.what());
                std::abort();
            }
        }
    }
    return 0;
}
