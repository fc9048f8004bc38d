// Link messages from any bytes, in any order.  The first byte chooses the target: below
// 0x80 a link started in state (byte % 5: INIT, HANDSHAKE_SENT, HANDSHAKE_WAIT,
// HANDSHAKE_RESPONSE_SENT, OK), with bit 0x40 before the node's first primary view;
// from 0x80 on the transport's receive path with an accepted in-memory socket.  The rest
// is frames, each a length byte and that many bytes.  A peer's input may fail its link
// (an ov::Exception that is not fatal, or the link gone).  The only fatal errors allowed
// are the answers that stop a node on a link it opened, after its handshake response:
// FAIL "evicted", and FAIL "duplicate uuid" before a primary view.  A fatal error from
// anything else, and from any frame on a link that connected to us, is a finding.
// Nothing may crash or leak.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ov_exception.hpp"
#include "ov_log.h"
#include "plenk.hpp"
#include "plenk_proto.hpp"
#include "tessel/conf.hpp"
#include "tessel/protonet.hpp"

namespace {

using namespace tessel;
using tessel::plenk::Message;
using tessel::plenk::Proto;

// Parsing a URI costs more than most inputs; the fixed ones are parsed once.
const ov::URI& peer_uri()
{
    static const ov::URI* const u = new ov::URI("tcp://127.0.0.2:4567");
    return *u;
}

const ov::URI& listen_uri()
{
    static const ov::URI* const u = new ov::URI("tcp://127.0.0.1:4567");
    return *u;
}

// The node's own identity is fixed rather than drawn, so that an input replays the same
// way and the fuzzer can learn it (a peer that claims it is a case to reach).
UUID node_uuid()
{
    ov_uuid_t u = OV_UUID_NIL;
    for (size_t i = 0; i < sizeof(u.data); ++i) u.data[i] = static_cast<uint8_t>(0xa0 + i);
    return UUID(u);
}

class FuzzSocket : public Socket {
public:
    FuzzSocket() : Socket(peer_uri()) {}
    void        connect(const ov::URI&) override { state_ = S_CONNECTED; }
    void        close() override { state_ = S_CLOSED; }
    void        set_option(const std::string&, const std::string&) override {}
    int         send(int, const Datagram&) override { return state_ == S_CONNECTED ? 0 : ENOTCONN; }
    void        async_receive() override {}
    size_t      mtu() const override { return 1 << 15; }
    std::string local_addr() const override { return "tcp://127.0.0.1:4567"; }
    std::string remote_addr() const override { return "tcp://127.0.0.2:40001"; }
    State       state() const override { return state_; }
    SocketId    id() const override { return this; }
    SocketStats stats() const override { return SocketStats(); }
    State       state_ = S_CONNECTED;
};

class FuzzAcceptor : public Acceptor {
public:
    FuzzAcceptor() : Acceptor(listen_uri()) {}
    void        listen(const ov::URI&) override {}
    std::string listen_addr() const override { return "tcp://127.0.0.1:4567"; }
    void        close() override {}
    State       state() const override { return S_LISTENING; }
    SocketPtr   accept() override { return next = std::make_shared<FuzzSocket>(); }
    SocketId    id() const override { return this; }
    SocketPtr   next;
};

class FuzzNet : public Protonet {
public:
    explicit FuzzNet(ov::Config& conf) : Protonet(conf, "fuzz", 0) {}
    SocketPtr socket(const ov::URI&) override { return std::make_shared<FuzzSocket>(); }
    Acceptor* acceptor(const ov::URI&) override { return listener = new FuzzAcceptor(); }
    void      event_loop(const ov::datetime::Period&) override {}
    FuzzAcceptor* listener = nullptr;
};

// What EVS would be: takes every user message.
class Sink : public Protolay {
public:
    explicit Sink(ov::Config& conf) : Protolay(conf) {}
    int  handle_down(Datagram&, const ProtoDownMeta&) override { return 0; }
    void handle_up(const void*, const Datagram&, const ProtoUpMeta&) override { ++ups; }
    size_t ups = 0;
};

class Host : public plenk::LinkHost {
public:
    const UUID& uuid() const override { return uuid_; }
    bool        is_own(const Proto*) const override { return false; }
    bool        is_not_own_and_duplicate_exists(const Proto*) const override { return false; }
    void        blacklist(const Proto*) override {}
    std::string self_string() const override { return "(fuzz)"; }
    bool        prim_view_reached() const override { return prim; }
    bool        is_evicted(const UUID&) const override { return false; }
    void        remove_viewstate_file() const override {}
    UUID        uuid_ = node_uuid();
    bool        prim = true;
};

std::vector<std::vector<uint8_t>> frames(const uint8_t* data, size_t size)
{
    std::vector<std::vector<uint8_t>> out;
    size_t                            i = 0;
    while (i < size && out.size() < 64) {
        const size_t n = std::min<size_t>(data[i], size - i - 1);
        out.emplace_back(data + i + 1, data + i + 1 + n);
        i += 1 + n;
    }
    return out;
}

// A fatal error is allowed only for the answers that stop a node on a link it opened;
// before: the link's state when the frame came, or null for a link that connected to us.
void check_fatal(const ov::Exception& e, const std::vector<uint8_t>& frame, const Proto::State* before,
                 bool prim)
{
    if (e.get_errno() != ENOTRECOVERABLE) return;
    std::fprintf(stderr, "fatal: %s\n", e.what());
    if (before == nullptr || *before != Proto::S_HANDSHAKE_RESPONSE_SENT) std::abort();
    Message m;
    try {
        m.unserialize(frame.data(), frame.size(), 0);
    } catch (const ov::Exception&) {
        std::abort();
    }
    const bool evicted = m.error() == plenk::plenk_proto_err_evicted;
    const bool dup     = m.error() == plenk::plenk_proto_err_duplicate_uuid && !prim;
    if (m.type() != Message::PLENK_T_FAIL || (!evicted && !dup)) std::abort();
}

void fuzz_link(uint8_t mode, const std::vector<std::vector<uint8_t>>& in)
{
    Host host;
    host.prim                        = (mode & 0x40) == 0;
    std::shared_ptr<FuzzSocket> sock = std::make_shared<FuzzSocket>();
    Proto p(host, 0, sock, "tcp://127.0.0.1:4567", "tcp://127.0.0.2:4567", "", 0, "g");
    switch (mode % 5) {
    case 0: break;
    case 1: p.send_handshake(); break;
    case 2: p.wait_handshake(); break;
    case 3:
        p.wait_handshake();
        p.handle_message(Message(0, Message::PLENK_T_HANDSHAKE, UUID(nullptr, 0), UUID(nullptr, 0), 0));
        break;
    case 4:
        p.send_handshake();
        p.handle_message(Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, UUID(), UUID(nullptr, 0),
                                 "tcp://0.0.0.0:4567", "g", 0));
        break;
    }
    for (const std::vector<uint8_t>& f : in) {
        if (p.state() == Proto::S_FAILED) return; // the transport drops such a link
        Message m;
        try {
            m.unserialize(f.data(), f.size(), 0);
        } catch (const ov::Exception&) {
            continue;
        }
        if (m.type() >= Message::PLENK_T_USER_BASE) continue; // the transport keeps these
        const Proto::State before = p.state();
        try {
            p.handle_message(m);
        } catch (const ov::Exception& e) {
            // Modes 2 and 3 are links this node opened (the connecting side).
            const bool opened = mode % 5 == 2 || mode % 5 == 3;
            check_fatal(e, f, opened ? &before : nullptr, host.prim);
            if (e.get_errno() == ENOTRECOVERABLE) return;
            if (p.state() != Proto::S_FAILED) std::abort();
        }
    }
}

// The registry and the transport are made once per process (they cost more than the
// rest of a run); each input connects the transport and closes it, which leaves no link
// and no learned address behind.
struct Transport {
    static ov::Config& registered(ov::Config& c)
    {
        Conf::register_params(c);
        c.add("socket.ssl", "false");
        return c;
    }
    Transport()
        : net(registered(conf)),
          tp(net, ov::URI("pc://?plenk.group=g&plenk.listen_addr=tcp://127.0.0.1:4567"), &uuid), sink(conf)
    {
        stack.push_proto(&tp);
        stack.push_proto(&sink);
    }
    ov::Config conf;
    UUID       uuid = node_uuid();
    FuzzNet    net;
    Plenk      tp;
    Sink       sink;
    Protostack stack;
};

void fuzz_transport(const std::vector<std::vector<uint8_t>>& in)
{
    static Transport* t  = new Transport();
    Plenk&            tp = t->tp;
    FuzzNet&          net = t->net;
    tp.connect();
    for (const std::vector<uint8_t>& f : in) {
        if (tp.links().empty()) tp.handle_up(net.listener->id(), Datagram(), ProtoUpMeta(0));
        const void* id = tp.links().begin()->first;
        try {
            tp.handle_up(id, Datagram(ov::Buffer(f.begin(), f.end())), ProtoUpMeta(0));
        } catch (const ov::Exception& e) {
            check_fatal(e, f, nullptr, true); // every link here connected to us
            std::abort(); // the transport logs peer faults, it does not raise them
        }
    }
    tp.close();
    // close() leaves the address blacklist and the relay flag as they are; an input that
    // set either gets the next one a new transport rather than its leftovers.
    if (!tp.addr_blacklist().empty() || tp.relaying()) {
        delete t;
        t = new Transport();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // Every peer fault is a warning line: written out they would be most of the run.
    static const bool quiet = [] {
        ov_conf_set_log_callback([](int, const char*) {});
        return true;
    }();
    (void)quiet;
    const std::vector<std::vector<uint8_t>> in = frames(data + 1, size - 1);
    if (data[0] < 0x80) {
        fuzz_link(data[0], in);
    } else {
        fuzz_transport(in);
    }
    return 0;
}
