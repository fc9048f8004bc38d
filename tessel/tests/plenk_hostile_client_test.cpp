// Clients that have proved nothing, on real loopback sockets (plain TCP and TLS with a
// certificate of the group's CA): a raw client sends every link message type in every
// state of a link the node accepted, and frames that are broken in every way we know
// (versions, flags, checksums, lengths above the mtu up to the largest encodable, frames
// cut anywhere, slow drips, many connections held open).  After each the node must still
// accept a new link and complete its handshake, stay in its primary component with its
// peer, and the group must still deliver in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio.hpp"
#include "asio/ssl.hpp"
#include "asio_protonet.hpp"
#include "log_capture.hpp"
#include "ov_sleep.hpp"
#include "plenk.hpp"
#include "plenk_message.hpp"
#include "support/pc_node.hpp"
#include "support/recording_layers.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

using tessel::AsioProtonet;
using tessel::Critical;
using tessel::UUID;
using tessel::plenk::Message;
using namespace std::chrono_literals;

namespace {

// Short deadlines, so that what a stranger holds is let go within the test.
const std::string opts = "&plenk.handshake_timeout=PT1S&pc.linger=PT2S&evs.join_retrans_period=PT0.2S"
                         "&evs.keepalive_period=PT0.02S";

class Node : public tessel::test::PcNode<tessel::test::RecordingTop> {
public:
    using PcNode::PcNode;
    int send(const std::string& bytes)
    {
        Critical<AsioProtonet> crit(*net);
        return top->send(bytes);
    }
    size_t delivered()
    {
        Critical<AsioProtonet> crit(*net);
        size_t n = 0;
        for (const auto& r : top->ups) n += !r.has_view && r.err_no == 0;
        return n;
    }
    uint16_t port() const { return static_cast<uint16_t>(std::stoi(hostport().substr(hostport().rfind(':') + 1))); }
};

ov::Buffer wire(const Message& m)
{
    ov::Buffer b;
    (void)tessel::serialize(m, b);
    return b;
}

// A frame as a raw client writes it: the 8-byte header (length, flag and version bits,
// checksum word) and the bytes.  Without a checksum flag the checksum word must be 0.
ov::Buffer frame(const ov::Buffer& body, uint32_t bits = 0, uint32_t crc = 0, long long len = -1)
{
    const uint32_t w0 = static_cast<uint32_t>(len < 0 ? body.size() : static_cast<size_t>(len)) | bits;
    ov::Buffer     f(8);
    for (int i = 0; i < 4; ++i) {
        f[i]     = static_cast<uint8_t>(w0 >> (8 * i));
        f[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

ov::Buffer frame(const Message& m) { return frame(wire(m)); }

// One client connection, driven with bounded waits (the I/O runs in this thread).
class RawClient {
public:
    explicit RawClient(bool tls) : tls_(tls), ctx_(asio::ssl::context::tls_client), stream_()
    {
        if (tls) {
            const auto& n = tessel::test::pc_node_certs().node();
            ctx_.use_certificate_chain_file(n.cert);
            ctx_.use_private_key_file(n.key, asio::ssl::context::pem);
            ctx_.load_verify_file(n.ca);
            ctx_.set_verify_mode(asio::ssl::verify_peer);
        }
        stream_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(io_, ctx_);
    }
    ~RawClient() { close(); }

    // TCP connect, then the TLS handshake unless bare.
    bool connect(uint16_t port, bool bare = false)
    {
        const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        if (!run([&](auto done) { stream_->lowest_layer().async_connect(ep, [done](asio::error_code e) { done(e, 0); }); }))
            return false;
        asio::error_code ignored;
        stream_->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
        bare_ = bare;
        if (!tls_ || bare) return true;
        return run([&](auto done) {
            stream_->async_handshake(asio::ssl::stream_base::client, [done](asio::error_code e) { done(e, 0); });
        });
    }
    bool write(const ov::Buffer& bytes)
    {
        return run([&](auto done) {
            if (tls_) {
                asio::async_write(*stream_, asio::buffer(bytes), done);
            } else {
                asio::async_write(stream_->next_layer(), asio::buffer(bytes), done);
            }
        });
    }
    // The next link message the node sends, within the deadline.
    bool read(Message& m, std::chrono::milliseconds limit = 5s)
    {
        ov::Buffer hdr(8);
        if (!read_exactly(hdr, limit)) return false;
        const uint32_t len = (hdr[0] | hdr[1] << 8 | hdr[2] << 16) & 0xffffffU;
        ov::Buffer     body(len);
        if (!read_exactly(body, limit)) return false;
        try {
            m.unserialize(body.data(), body.size(), 0);
        } catch (const ov::Exception&) {
            return false;
        }
        return true;
    }
    // The node closes the connection within the deadline (whatever it sends first).
    bool closed_by_peer(std::chrono::milliseconds limit = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        ov::Buffer b(4096);
        while (std::chrono::steady_clock::now() < end) {
            asio::error_code ec;
            size_t           n = 0;
            const bool       done = run_ec(
                [&](auto cb) {
                    if (tls_ && !bare_) {
                        stream_->async_read_some(asio::buffer(b), cb);
                    } else {
                        stream_->next_layer().async_read_some(asio::buffer(b), cb);
                    }
                },
                ec, n, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!done) return false;
            if (ec) return true;
        }
        return false;
    }
    // Completes the handshake as a member would: answers the node's HANDSHAKE with a
    // response from `uuid` in group "g", and reads the node's OK.
    bool handshake(const UUID& uuid, UUID* node_uuid = nullptr)
    {
        Message hs;
        if (!read(hs) || hs.type() != Message::PLENK_T_HANDSHAKE) return false;
        if (node_uuid) *node_uuid = hs.source_uuid();
        if (!write(frame(Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, hs.handshake_uuid(), uuid,
                                 "tcp://127.0.0.1:9", "g", 0)))) {
            return false;
        }
        Message ok;
        while (read(ok)) {
            if (ok.type() == Message::PLENK_T_OK) return true;
        }
        return false;
    }
    void close()
    {
        asio::error_code ec;
        stream_->lowest_layer().close(ec);
    }

private:
    bool read_exactly(ov::Buffer& b, std::chrono::milliseconds limit)
    {
        return run(
            [&](auto done) {
                if (tls_) {
                    asio::async_read(*stream_, asio::buffer(b), done);
                } else {
                    asio::async_read(stream_->next_layer(), asio::buffer(b), done);
                }
            },
            limit);
    }
    template <class Start> bool run(Start start, std::chrono::milliseconds limit = 5s)
    {
        asio::error_code ec;
        size_t           n = 0;
        return run_ec(start, ec, n, limit) && !ec;
    }
    // Starts one operation and runs the I/O until it completes or the deadline passes;
    // a late operation is cancelled and its handler run before this returns.
    template <class Start>
    bool run_ec(Start start, asio::error_code& ec, size_t& n, std::chrono::milliseconds limit)
    {
        auto state = std::make_shared<std::pair<bool, asio::error_code>>(false, asio::error_code());
        auto bytes = std::make_shared<size_t>(0);
        start([state, bytes](asio::error_code e, size_t k) {
            state->first  = true;
            state->second = e;
            *bytes        = k;
        });
        io_.restart();
        io_.run_for(limit);
        if (!state->first) {
            asio::error_code ignored;
            stream_->lowest_layer().cancel(ignored);
            io_.restart();
            io_.run_for(1s);
            return false;
        }
        ec = state->second;
        n  = *bytes;
        return true;
    }

    bool                                                       tls_;
    bool                                                       bare_ = false;
    asio::io_context                                           io_;
    asio::ssl::context                                         ctx_;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
};

// The facade's pause after an unclosed stack is destroyed: not needed here.
class NoSleep : public ov::Sleeper {
public:
    void sleep(const ov::datetime::Period&) override {}
};

class HostileClient : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        prev_sleeper_ = ov::set_sleeper(&no_sleep_);
        a_.reset(new Node(da_.path(), GetParam()));
        b_.reset(new Node(db_.path(), GetParam()));
        ASSERT_TRUE(tessel::test::form_group(std::vector<Node*>{a_.get(), b_.get()}, opts));
    }
    void TearDown() override
    {
        // B leaves while A still answers, then A alone.
        if (b_ && b_->pc) b_->close();
        if (a_ && a_->pc) a_->close();
        ov::set_sleeper(prev_sleeper_);
    }

    bool tls() const { return GetParam(); }
    std::unique_ptr<RawClient> client(bool bare = false)
    {
        auto c = std::make_unique<RawClient>(tls());
        EXPECT_TRUE(c->connect(a_->port(), bare));
        return c;
    }
    // After each hostile act: a new link still completes its handshake, both nodes are
    // still in their primary component and a message is still delivered to both.
    void expect_node_goes_on(const std::string& what)
    {
        SCOPED_TRACE(what);
        {
            RawClient c(tls());
            ASSERT_TRUE(c.connect(a_->port()));
            EXPECT_TRUE(c.handshake(UUID(nullptr, 0)));
        }
        EXPECT_TRUE(a_->in_prim_with(2));
        EXPECT_TRUE(b_->in_prim_with(2));
        const size_t na = a_->delivered(), nb = b_->delivered();
        ASSERT_EQ(0, a_->send("after " + what));
        EXPECT_TRUE(orv_testing::wait_until([&] { return a_->delivered() > na && b_->delivered() > nb; }, 10s));
    }

    NoSleep               no_sleep_;
    ov::Sleeper*          prev_sleeper_ = nullptr;
    orv_testing::TempDir  da_, db_;
    std::unique_ptr<Node> a_, b_;
};

} // namespace

// Every link message type, and the byte values that name no type, from a client in each
// state of the link that the node accepted: just after its HANDSHAKE, and after the
// client completed the handshake (anyone who knows the group name can).
TEST_P(HostileClient, EveryLinkMessageInEveryState)
{
    orv_testing::LogCapture log;
    const UUID              b_uuid = b_->uuid();
    enum Start { HANDSHAKE_SENT, ESTABLISHED, FAILED };
    for (Start start : {HANDSHAKE_SENT, ESTABLISHED, FAILED}) {
        // What to send, built from the node's HANDSHAKE (its UUID and handshake UUID).
        typedef std::function<ov::Buffer(const Message& hs)> Make;
        const UUID me(nullptr, 0);
        auto       hsr = [&](const UUID& src, const std::string& addr, const std::string& group) {
            return Make([=](const Message& hs) {
                return frame(Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, hs.handshake_uuid(), src, addr, group, 0));
            });
        };
        auto topo = [&](const UUID& u, const std::string& addr) {
            return Make([=](const Message&) {
                Message::NodeList nl;
                nl.insert_unique(std::make_pair(u, tessel::plenk::Node(addr)));
                return frame(Message(0, Message::PLENK_T_TOPOLOGY_CHANGE, me, "g", nl));
            });
        };
        auto fail = [&](const std::string& text) {
            return Make([=](const Message&) { return frame(Message(0, Message::PLENK_T_FAIL, me, 0, text)); });
        };
        auto type_byte = [&](uint8_t t) {
            return Make([=](const Message&) {
                ov::Buffer b = wire(Message(0, Message::PLENK_T_KEEPALIVE, me, 0, ""));
                b[1]         = t;
                return frame(b);
            });
        };
        const std::string a_addr = std::string(tls() ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(a_->port());
        const struct {
            const char* what;
            Make        make;
        } cases[] = {
            {"FAIL evicted", fail("evicted")},
            {"FAIL duplicate uuid", fail("duplicate uuid")},
            {"HANDSHAKE", Make([&](const Message&) {
                 return frame(Message(0, Message::PLENK_T_HANDSHAKE, UUID(nullptr, 0), me, 0));
             })},
            {"HANDSHAKE_RESPONSE", hsr(me, "tcp://127.0.0.1:9", "g")},
            {"HANDSHAKE_RESPONSE with the node's UUID", Make([&](const Message& hs) {
                 return frame(Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, hs.handshake_uuid(), hs.source_uuid(),
                                      "tcp://127.0.0.1:9", "g", 0));
             })},
            {"HANDSHAKE_RESPONSE with its peer's UUID", hsr(b_uuid, "tcp://127.0.0.1:9", "g")},
            {"HANDSHAKE_RESPONSE with the node's own port", hsr(me, a_addr, "g")},
            {"HANDSHAKE_RESPONSE of another group", hsr(me, "tcp://127.0.0.1:9", "h")},
            {"HANDSHAKE_RESPONSE without a port", hsr(me, "tcp://127.0.0.1", "g")},
            {"OK", Make([&](const Message&) { return frame(Message(0, Message::PLENK_T_OK, me, 0, "")); })},
            {"FAIL invalid group", fail("invalid group")},
            {"TOPOLOGY_CHANGE", topo(UUID(nullptr, 0), "tcp://127.0.0.1:9")},
            {"TOPOLOGY_CHANGE naming the node", topo(UUID(nullptr, 0), a_addr)},
            {"TOPOLOGY_CHANGE with a nil UUID", topo(UUID(), "tcp://127.0.0.1:9")},
            {"KEEPALIVE", Make([&](const Message&) {
                 return frame(Message(0, Message::PLENK_T_KEEPALIVE, me, 0, ""));
             })},
            {"user message with garbage", Make([&](const Message&) {
                 ov::Buffer b = wire(Message(0, Message::PLENK_T_USER_BASE, me, 0));
                 b.insert(b.end(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
                 return frame(b);
             })},
            {"relayed user message from the peer's UUID", Make([&](const Message&) {
                 Message u(0, Message::PLENK_T_USER_BASE, b_uuid, 0);
                 u.set_flags(Message::F_RELAY);
                 ov::Buffer b = wire(u);
                 b.insert(b.end(), 40, 0xee);
                 return frame(b);
             })},
            {"type 0", type_byte(0)},
            {"type 7", type_byte(7)},
            {"type 9", type_byte(9)},
            {"type 255", type_byte(255)},
        };
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) +
                                     (start == HANDSHAKE_SENT ? " after the node's HANDSHAKE"
                                      : start == ESTABLISHED ? " on an established link"
                                                             : " after a bad frame");
            auto    rc = client();
            Message hs;
            ASSERT_TRUE(rc->read(hs)) << what;
            if (start == ESTABLISHED) {
                ASSERT_TRUE(rc->write(frame(Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, hs.handshake_uuid(),
                                                    UUID(nullptr, 0), "tcp://127.0.0.1:9", "g", 0))));
                Message ok;
                ASSERT_TRUE(rc->read(ok)) << what;
            } else if (start == FAILED) {
                (void)rc->write(frame(ov::Buffer{1, 2, 3}));
            }
            (void)rc->write(c.make(hs));
            (void)rc->write(c.make(hs)); // and once more, whatever the state is now
            expect_node_goes_on(what);
        }
    }
    EXPECT_FALSE(log.contains("(FATAL)"));
}

// Frames that are wrong before any link message can be read.
TEST_P(HostileClient, BrokenFrames)
{
    orv_testing::LogCapture log;
    const ov::Buffer        ka = wire(Message(0, Message::PLENK_T_KEEPALIVE, UUID(nullptr, 0), 0, ""));
    const ov::Buffer        hsr =
        frame(Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, UUID(nullptr, 0), UUID(nullptr, 0), "tcp://127.0.0.1:9", "g", 0));
    const struct {
        const char* what;
        ov::Buffer  bytes;
    } cases[] = {
        {"version 1", frame(ka, 1U << 28)},
        {"version 15", frame(ka, 15U << 28)},
        {"flag bit 26", frame(ka, 1U << 26)},
        {"flag bit 27", frame(ka, 1U << 27)},
        {"CRC-32C flag with a wrong checksum", frame(ka, 0x02000000U, 0xdeadbeef)},
        {"CRC-32 flag with a wrong checksum", frame(ka, 0x01000000U, 0xdeadbeef)},
        {"no flag and a checksum", frame(ka, 0, 1)},
        {"length 0", frame(ov::Buffer())},
        {"length of the mtu + 1", frame(ov::Buffer(32769, 0), 0, 0)},
        {"largest encodable length, nothing behind", frame(ov::Buffer(), 0, 0, 0xffffff)},
        {"largest encodable length, 64 KiB behind", frame(ov::Buffer(65536, 0x41), 0, 0, 0xffffff)},
        {"length beyond the bytes, then silence", frame(ka, 0, 0, 1000)},
        {"garbage", ov::Buffer(4096, 0x5a)},
    };
    for (const auto& c : cases) {
        auto rc = client();
        (void)rc->write(c.bytes);
        EXPECT_TRUE(rc->closed_by_peer()) << c.what;
        expect_node_goes_on(c.what);
    }
    // A valid handshake response cut after every byte, each on its own connection.
    for (size_t cut = 1; cut < hsr.size(); ++cut) {
        auto rc = client();
        Message hs;
        ASSERT_TRUE(rc->read(hs));
        (void)rc->write(ov::Buffer(hsr.begin(), hsr.begin() + static_cast<long>(cut)));
    }
    expect_node_goes_on("frames cut anywhere");
    // A drip of one byte every 50 ms never finishes in time: the deadline ends it.
    {
        auto rc = client();
        const auto start = std::chrono::steady_clock::now();
        bool       closed = false;
        for (size_t i = 0; i < hsr.size() && !closed; ++i) {
            closed = !rc->write(ov::Buffer(1, hsr[i])) || rc->closed_by_peer(50ms);
        }
        EXPECT_TRUE(closed || rc->closed_by_peer(3s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
        expect_node_goes_on("slow drip");
    }
    if (tls()) {
        // Plain bytes where the TLS handshake should be, and a TLS handshake never begun.
        auto rc = client(true);
        (void)rc->write(frame(ka));
        EXPECT_TRUE(rc->closed_by_peer());
        auto idle = client(true);
        EXPECT_TRUE(idle->closed_by_peer(6s));
        expect_node_goes_on("no TLS handshake");
    }
    EXPECT_FALSE(log.contains("(FATAL)"));
}

// Many connections held open without a word: the node lets the oldest go beyond its
// cap, completes a new handshake and delivers meanwhile, and closes them all at the
// handshake deadline.
TEST_P(HostileClient, ManyConnectionsHeldOpen)
{
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 900; ++i) idle.push_back(client(true));
    expect_node_goes_on("900 connections held open");
    size_t closed = 0;
    for (auto& c : idle) closed += c->closed_by_peer(6s);
    EXPECT_EQ(idle.size(), closed);
    expect_node_goes_on("after they were closed");
}

INSTANTIATE_TEST_SUITE_P(TcpAndTls, HostileClient, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "tls" : "tcp"; });
