// TCP and TLS sockets over two event loops on 127.0.0.1: connecting and accepting,
// frames both ways, send refusals and the queue bound, the fair order, draining on
// close, failures reported once, malformed bytes from a raw client, TLS handshakes,
// and the listener's recovery from running out of descriptors.

#include "asio_tcp.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "expect_error.hpp"
#include "log_capture.hpp"
#include "ov_asio_ssl.hpp"
#include "ov_logger.hpp"
#include "support/socket_support.hpp"
#include "test_certs.hpp"
#include "wait_until.hpp"

namespace {

using tessel::AsioProtonet;
using tessel::AsioTcpSocket;
using tessel::Critical;
using tessel::Datagram;
using tessel::Socket;
using tessel::SocketPtr;
using tessel::test::bytes;
using tessel::test::checked_frame;
using tessel::test::frame_bytes;
using tessel::test::Loop;
using tessel::test::RawClient;
using tessel::test::Upcall;
using orv_testing::wait_until;

// Drives real sockets between Loop objects, each with an event loop and a recorder of the upcalls
// its sockets make. Normally a loop runs on a thread of its own: the test enters the network mutex
// with Critical, calls the socket, leaves, and waits until the recorder shows the result. Loops
// built with false have no thread and move only when the test pumps them, which makes queue
// contents and handler counts exact. RawClient writes bytes of the test's choice past the socket
// code. The certificates returned here are made once and shared.
const orv_testing::TestCerts& certs()
{
    static const orv_testing::TestCerts c;
    return c;
}

// The returned function holds only a reference to n, so n must still exist when the function is
// run.
std::function<void(ov::Config&)> tls(const orv_testing::TestCerts::Node& n)
{
    return [&n](ov::Config& conf) {
        // The paths are set first, because the options are then initialized from this
        // configuration.
        certs().configure(conf, n);
        ov::ssl_init_options(conf);
    };
}

std::string str(const ov::Buffer& b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> strs(const std::vector<ov::Buffer>& v)
{
    std::vector<std::string> out;
    for (const ov::Buffer& b : v) out.push_back(str(b));
    return out;
}

// Returns the socket's answer, 0 or an errno value. The mutex is left on return, so the loop may
// write the frame at once.
int send(Loop& l, const SocketPtr& s, const std::string& payload, int segment = 0)
{
    Critical<AsioProtonet> crit(l.net());
    return s->send(segment, Datagram(bytes(payload)));
}

// Queues full-size datagrams until the socket refuses one; its answer.
int fill(Loop& l, const SocketPtr& s)
{
    // One shared payload serves all datagrams, so the test itself builds no 32 KiB buffer per
    // send.
    const ov::SharedBuffer big = std::make_shared<ov::Buffer>(32768, 'x');
    int                    rc  = 0;
    while (rc == 0) {
        // Locked anew for each send, which lets the loop write in between. The function therefore
        // ends only if the peer takes in less than is sent, as a client that never reads does.
        Critical<AsioProtonet> crit(l.net());
        rc = s->send(0, Datagram(big));
    }
    return rc;
}

// The socket of the n-th accepted upcall of acc.
SocketPtr accepted(Loop& l, tessel::Acceptor& acc, size_t n = 1)
{
    // Counts since the recorder was last cleared. EXPECT is used because ASSERT cannot be used in
    // a function that returns a value.
    EXPECT_TRUE(wait_until([&] { return l.rec().count(Upcall::CONNECTED, acc.id()) == n; }));
    Critical<AsioProtonet> crit(l.net());
    return acc.accept();
}

// A socket of `cli` connecting to the listener.
SocketPtr connect_to(Loop& cli, const tessel::Acceptor& acc, const std::string& scheme = "tcp")
{
    // The port is asked from the listener, so tests need no fixed port numbers.
    const ov::URI          uri(scheme + "://127.0.0.1:" + Loop::port_of(acc));
    SocketPtr              s = cli.net().socket(uri);
    Critical<AsioProtonet> crit(cli.net());
    // Returns before the connection is made: the socket may still be connecting when the caller
    // gets it.
    s->connect(uri);
    return s;
}

// A connected pair: `client` connects to a listener of `server`; both ends connected.
struct Pair {
    // Both loops are only referenced and must outlive the pair, whose destructor locks them again.
    Loop&                              server;
    Loop&                              client;
    std::unique_ptr<tessel::Acceptor>  acc;
    SocketPtr                          c;
    SocketPtr                          s;

    // Connects, takes the accepted socket and returns when both ends can carry data. Without
    // wait_connected it returns right after the connect and leaves s null, for handshakes that are
    // meant to fail.
    Pair(Loop& srv, Loop& cli, const std::string& scheme = "tcp", bool wait_connected = true)
        : server(srv), client(cli), acc(srv.listen(scheme)), c(), s()
    {
        c = connect_to(cli, *acc, scheme);
        if (!wait_connected) return;
        // This upcall comes under the listener's id and says that a connection can be taken, not
        // that it is ready.
        EXPECT_TRUE(wait_until([&] { return srv.rec().count(Upcall::CONNECTED, acc->id()) == 1; }));
        {
            Critical<AsioProtonet> crit(srv.net());
            s = acc->accept();
        }
        // With TLS the accepted socket reports CONNECTED under its own id after the handshake, so
        // the server end is awaited too; for plain TCP only the client's upcall is.
        EXPECT_TRUE(wait_until([&] {
            return cli.rec().count(Upcall::CONNECTED, c->id()) == 1 &&
                   (scheme != "ssl" || srv.rec().count(Upcall::CONNECTED, s->id()) == 1);
        }));
    }
    // The listener goes first so that nothing new is accepted. A test may have closed either
    // socket before, so close() has to bear a second call. The pointers themselves are released
    // after the body, when both mutexes have been left.
    ~Pair()
    {
        tessel::test::drop(server, acc);
        Critical<AsioProtonet> crit1(server.net());
        Critical<AsioProtonet> crit2(client.net());
        if (c) c->close();
        if (s) s->close();
    }
};

} // namespace

TEST(AsioTcp, FramesBothWaysAndAddresses)
{
    Loop srv, cli;
    Pair p(srv, cli);
    EXPECT_EQ(Socket::S_CONNECTED, p.c->state());
    EXPECT_EQ(Socket::S_CONNECTED, p.s->state());
    const std::string port = Loop::port_of(*p.acc);
    EXPECT_EQ("tcp://127.0.0.1:" + port, p.acc->listen_addr());
    EXPECT_EQ("tcp://127.0.0.1:" + port, p.c->remote_addr());
    // The ends must mirror each other: the local address of one is the remote address of the
    // other.
    EXPECT_EQ(p.c->local_addr(), p.s->remote_addr());
    EXPECT_EQ(p.s->local_addr(), p.c->remote_addr());
    EXPECT_EQ(32768u, p.c->mtu());

    EXPECT_EQ(0, send(cli, p.c, "hello"));
    // An empty payload still makes a frame and an upcall of its own, which is why two datagrams
    // are awaited below.
    EXPECT_EQ(0, send(cli, p.c, ""));
    // Exactly the mtu, the largest payload that is accepted.
    EXPECT_EQ(0, send(srv, p.s, std::string(32768, 'm')));
    EXPECT_TRUE(wait_until([&] { return srv.rec().data(p.s->id()).size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"hello", ""}), strs(srv.rec().data(p.s->id())));
    EXPECT_TRUE(wait_until([&] { return cli.rec().data(p.c->id()).size() == 1; }));
    EXPECT_EQ(std::string(32768, 'm'), str(cli.rec().data(p.c->id()).at(0)));

    const tessel::SocketStats st = p.c->stats();
    EXPECT_EQ(0, st.send_queue_length);
    EXPECT_EQ(0, st.send_queue_bytes);
    // A segment stays listed after its queue has drained, here segment 0 with 0 bytes.
    EXPECT_EQ((std::vector<std::pair<int, size_t>>{{0, 0}}), st.send_queue_segments);
    EXPECT_GT(st.rto, 0);
}

TEST(AsioTcp, SendRefusals)
{
    Loop srv, cli;
    {
        Pair p(srv, cli);
        // One byte over the mtu: every peer would refuse the frame.
        EXPECT_EQ(EMSGSIZE, send(cli, p.c, std::string(32769, 'x')));
        // Created but never connected, which is refused in the same way as a socket that is
        // connecting or has failed.
        SocketPtr closed = cli.net().socket(ov::URI("tcp://127.0.0.1:1"));
        EXPECT_EQ(ENOTCONN, send(cli, closed, "x"));
    }
    // Connecting, and failed after the peer went away.
    srv.rec().clear(); // a new listener may take the old one's address, its id
    Loop lone;
    std::unique_ptr<tessel::Acceptor> acc = srv.listen();
    const ov::URI                     uri("tcp://127.0.0.1:" + Loop::port_of(*acc));
    SocketPtr                         s = lone.net().socket(uri);
    {
        // Held over connect, state and send: the loop thread cannot complete the connection in
        // between, so CONNECTING is certain to be seen.
        Critical<AsioProtonet> crit(lone.net());
        s->connect(uri);
        EXPECT_EQ(Socket::S_CONNECTING, s->state());
        EXPECT_EQ(ENOTCONN, s->send(0, Datagram(bytes("x"))));
    }
    ASSERT_TRUE(wait_until([&] { return srv.rec().count(Upcall::CONNECTED, acc->id()) == 1; }));
    {
        Critical<AsioProtonet> crit(srv.net());
        SocketPtr accepted = acc->accept();
        // Closing the accepted end gives the client the end of the stream, which counts as a
        // failure for a socket that did not close itself.
        accepted->close();
    }
    ASSERT_TRUE(wait_until([&] { return lone.rec().count(Upcall::FAILED, s->id()) == 1; }));
    EXPECT_EQ(Socket::S_FAILED, s->state());
    EXPECT_EQ(ENOTCONN, send(lone, s, "x"));
    tessel::test::drop(srv, acc);
    Critical<AsioProtonet> crit(lone.net());
    s->close();
}

TEST(AsioTcp, QueueBoundIsTestedBeforeTheDatagramIsAdded)
{
    struct Case {
        size_t queued;
        int    next;
    } const cases[] = {{33554431, 0}, {33554432, ENOBUFS}};
    // One byte below 32 MiB the next datagram is still taken, although it carries the queue over
    // the bound; at exactly 32 MiB it is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued);
        Loop srv(nullptr, false), cli(nullptr, false);
        std::unique_ptr<tessel::Acceptor> acc = srv.listen();
        SocketPtr                         s   = connect_to(cli, *acc);
        ASSERT_TRUE(tessel::test::pump(srv, cli, [&] { return s->state() == Socket::S_CONNECTED; }));
        // The loops do not run: nothing is written while the queue fills.
        const size_t           frame = 32768 + 8;
        const ov::SharedBuffer full  = std::make_shared<ov::Buffer>(32768, 'x');
        size_t                 total = 0;
        Critical<AsioProtonet> crit(cli.net());
        // 1023 full frames make 33529848 bytes. For the first case 24583 bytes remain, which the
        // last datagram fills with a payload of 24575; for the second case it is 24584 and 24576.
        while (c.queued - total >= frame) {
            ASSERT_EQ(0, s->send(0, Datagram(full)));
            total += frame;
        }
        ASSERT_EQ(0, s->send(0, Datagram(std::make_shared<ov::Buffer>(c.queued - total - 8, 'y'))));
        // Proves that the queue holds exactly the intended number of bytes before the deciding
        // send.
        EXPECT_EQ(c.queued, s->stats().send_queue_bytes);
        EXPECT_EQ(c.next, s->send(0, Datagram(bytes("z"))));
        s->close();
        acc.reset();
    }
}

TEST(AsioTcp, SegmentsTakeTurnsAndOneTaskPerBurst)
{
    Loop srv(nullptr, false), cli(nullptr, false);
    std::unique_ptr<tessel::Acceptor> acc = srv.listen();
    SocketPtr                         s   = connect_to(cli, *acc);
    ASSERT_TRUE(tessel::test::pump(srv, cli, [&] {
        return s->state() == Socket::S_CONNECTED && srv.rec().count(Upcall::CONNECTED) == 1;
    }));
    SocketPtr peer;
    {
        Critical<AsioProtonet> crit(srv.net());
        peer = acc->accept();
    }
    {
        Critical<AsioProtonet> crit(cli.net());
        // The first character is also the segment: "1a" goes to segment 1 and "2a" to segment 2.
        // The lock is held for the whole burst.
        for (const char* d : {"1a", "1b", "2a", "2b"}) ASSERT_EQ(0, s->send(d[0] - '0', Datagram(bytes(d))));
    }
    // One posted task, then one gathered write: the later sends posted nothing.
    size_t handlers = 0;
    // A stopped io_service would run nothing in poll() and report 0 handlers.
    cli.net().io_service().restart(); // the last event_loop call stopped it
    while (size_t n = cli.net().io_service().poll()) handlers += n;
    EXPECT_EQ(1u + 1u, handlers);
    ASSERT_TRUE(tessel::test::pump(srv, cli, [&] { return srv.rec().data(peer->id()).size() == 4; }));
    // Queued as 1a, 1b, 2a, 2b but sent one per segment in turn, so the second segment does not
    // wait for the first to empty.
    EXPECT_EQ((std::vector<std::string>{"1a", "2a", "1b", "2b"}), strs(srv.rec().data(peer->id())));
    EXPECT_EQ((std::vector<std::pair<int, size_t>>{{1, 0}, {2, 0}}), s->stats().send_queue_segments);
    Critical<AsioProtonet> crit1(cli.net());
    Critical<AsioProtonet> crit2(srv.net());
    s->close();
    peer->close();
    acc.reset();
}

TEST(AsioTcp, CloseDrainsTheQueueWithoutFailure)
{
    Loop srv, cli;
    Pair p(srv, cli);
    {
        // One lock over all sends and the close, so the close meets a queue that still holds data.
        // The 200 payloads of 4001 to 4003 bytes make about 800 KB, far below the bound, so no
        // send is refused.
        Critical<AsioProtonet> crit(cli.net());
        for (int i = 0; i < 200; ++i) ASSERT_EQ(0, p.c->send(0, Datagram(bytes(std::to_string(i) + std::string(4000, '.')))));
        p.c->close();
        // With data still queued the socket only starts to close: it takes nothing new but goes on
        // writing what it accepted.
        EXPECT_EQ(Socket::S_CLOSING, p.c->state());
        EXPECT_EQ(ENOTCONN, p.c->send(0, Datagram(bytes("late"))));
    }
    ASSERT_TRUE(wait_until([&] { return srv.rec().count(Upcall::DATA, p.s->id()) == 200; }));
    const std::vector<ov::Buffer> got = srv.rec().data(p.s->id());
    // The number at the front of each payload shows that nothing was lost or reordered.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(std::to_string(i) + std::string(4000, '.'), str(got[i]));
    EXPECT_TRUE(wait_until([&] { return p.c->state() == Socket::S_CLOSED; }));
    // The end that closed must not hear of a failure, only its peer does.
    EXPECT_EQ(0u, cli.rec().count(Upcall::FAILED));
    // The peer sees the end of the stream.
    EXPECT_TRUE(wait_until([&] { return srv.rec().count(Upcall::FAILED, p.s->id()) == 1; }));
}

TEST(AsioTcp, CloseWhileConnectingGivesNoUpcall)
{
    Loop srv, cli;
    std::unique_ptr<tessel::Acceptor> acc = srv.listen();
    const ov::URI                     uri("tcp://127.0.0.1:" + Loop::port_of(*acc));
    SocketPtr                         s = cli.net().socket(uri);
    {
        // Without the lock over both calls the connection could be complete before the close.
        Critical<AsioProtonet> crit(cli.net());
        s->connect(uri);
        s->close();
        // Nothing is queued, so there is no closing phase to wait for.
        EXPECT_EQ(Socket::S_CLOSED, s->state());
    }
    // Every pending handler has run once only this test holds the socket.
    EXPECT_TRUE(wait_until([&] { return s.use_count() == 1; }));
    // Looked at only after the handlers are done, since an aborted connect handler could otherwise
    // still report something.
    EXPECT_TRUE(cli.rec().ups().empty());
    tessel::test::drop(srv, acc);
}

TEST(AsioTcp, TwoFailuresGiveOneUpcall)
{
    Loop                              srv;
    std::unique_ptr<tessel::Acceptor> acc = srv.listen();
    RawClient                         raw(Loop::port_of(*acc));
    SocketPtr s = accepted(srv, *acc);
    // The raw client never reads: a write stays outstanding beside the read.
    EXPECT_EQ(ENOBUFS, fill(srv, s));
    // The reset makes the pending read and the pending write fail, each with a handler of its own.
    raw.reset();
    // At least one is enough here; the exact count follows below, once no handler is left that
    // could add a second.
    ASSERT_TRUE(wait_until([&] { return srv.rec().count(Upcall::FAILED, s->id()) >= 1; }));
    {
        Critical<AsioProtonet> crit(srv.net());
        s->close(); // the queued frames go with it: the socket has failed
    }
    // The listener keeps the socket it accepted last, hence up to 2 owners and not 1.
    EXPECT_TRUE(wait_until([&] { return s.use_count() <= 2; })); // this test and the listener
    EXPECT_EQ(1u, srv.rec().count(Upcall::FAILED, s->id()));
    tessel::test::drop(srv, acc);
}

TEST(AsioTcp, RawClientChunkings)
{
    // 8 header bytes and 11 of payload, 19 in all. The second frame has 5008, so both together are
    // 5027 bytes.
    const ov::Buffer f1 = checked_frame("first frame", 2);
    const ov::Buffer f2 = checked_frame(std::string(5000, 's'), 2);
    ov::Buffer       both(f1);
    both.insert(both.end(), f2.begin(), f2.end());
    struct Case {
        const char*         name;
        // Rising offsets into the joined frames. The cuts 22 and 119 of the fourth case end 3
        // bytes into the second header and 92 bytes into its body; an empty list means one single
        // write.
        std::vector<size_t> cuts; // write boundaries
    } const cases[] = {
        {"half a header, then the rest", {4}},
        {"a header and half a body", {8 + 5}},
        {"two frames joined", {}},
        {"the second frame split", {f1.size() + 3, f1.size() + 100}},
        {"one byte at a time", {}},
    };
    Loop                              srv;
    std::unique_ptr<tessel::Acceptor> acc = srv.listen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the counts back to zero, so that accepted() can wait for the first connection of
        // this round.
        srv.rec().clear();
        RawClient raw(Loop::port_of(*acc));
        SocketPtr s = accepted(srv, *acc);
        // Picked by its name, since its list of cuts is as empty as that of the joined case; the
        // two strings have to stay equal.
        if (std::string(c.name) == "one byte at a time") {
            for (size_t i = 0; i < both.size(); ++i) raw.write(&both[i], 1);
        } else {
            size_t at = 0;
            for (size_t cut : c.cuts) {
                raw.write(both.data() + at, cut - at);
                at = cut;
            }
            // The rest after the last cut, or everything if there was none.
            raw.write(both.data() + at, both.size() - at);
        }
        // However the bytes were cut, two whole datagrams must come out, neither merged nor split.
        ASSERT_TRUE(wait_until([&] { return srv.rec().data(s->id()).size() == 2; }));
        EXPECT_EQ((std::vector<std::string>{"first frame", std::string(5000, 's')}), strs(srv.rec().data(s->id())));
        EXPECT_EQ(0u, srv.rec().count(Upcall::FAILED, s->id()));
        Critical<AsioProtonet> crit(srv.net());
        s->close();
    }
    tessel::test::drop(srv, acc);
}

TEST(AsioTcp, BrokenStreamsFailOnce)
{
    const ov::Buffer good = checked_frame("good", 2);
    ov::Buffer       bad_crc(good);
    // Byte 4 lies in the second header word, the checksum. The length and flags stay as sent, so
    // the frame is read whole and only the comparison fails.
    bad_crc[4] ^= 1;
    // The 8 header bytes and 2 of the 4 payload bytes: the socket knows the length and waits for
    // the rest.
    const ov::Buffer half(good.begin(), good.begin() + 10);
    struct Case {
        const char* name;
        ov::Buffer  bytes;
        bool        reset; // else close
        int         err;   // 0: whatever the end of the stream gives
        const char* warn;
    } const cases[] = {
        {"half a frame, then close", half, false, 0, nullptr},
        {"half a frame, then reset", half, true, ECONNRESET, nullptr},
        {"version 1", frame_bytes("x", 0, 0, 1), false, EPROTO, "unserialize error invalid protocol version 1"},
        {"flags 0x4", frame_bytes("x", 0x04000000), false, EPROTO, "unserialize error invalid flags 4"},
        {"bad checksum", bad_crc, false, EPROTO, "checksum failed, hdr: len=4 has_crc32=0 has_crc32c=1"},
        {"longer than the mtu", frame_bytes(std::string(40000, 'x')), false, EPROTO, "exceeds mtu 32768"},
    };
    Loop                              srv;
    std::unique_ptr<tessel::Acceptor> acc = srv.listen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        srv.rec().clear();
        orv_testing::LogCapture log;
        RawClient               raw(Loop::port_of(*acc));
        SocketPtr s = accepted(srv, *acc);
        try {
            raw.write(c.bytes);
        } catch (const std::exception&) {
            // The socket may refuse the rest once it has failed.
        }
        // Without an expected warning the bytes alone are no error, so the client has to end the
        // stream. In the other cases the socket must fail by itself while the client stays
        // connected.
        if (c.warn == nullptr) {
            if (c.reset) {
                raw.reset();
            } else {
                raw.close();
            }
        }
        ASSERT_TRUE(wait_until([&] { return srv.rec().count(Upcall::FAILED, s->id()) == 1; }));
        EXPECT_EQ(Socket::S_FAILED, s->state());
        if (c.err != 0) {
            // The failure is the last upcall, so its error is found at the back of the record.
            EXPECT_EQ(c.err, srv.rec().ups().back().err);
        }
        // None of the broken frames may reach the upper layer, not even in part.
        EXPECT_TRUE(srv.rec().data(s->id()).empty());
        if (c.warn) {
            EXPECT_EQ(1u, log.count(ov::LOG_WARN, c.warn));
        }
        Critical<AsioProtonet> crit(srv.net());
        s->close();
    }
    tessel::test::drop(srv, acc);
}

TEST(AsioTcp, StoppedReaderBoundsTheSenderThenAllArrivesInOrder)
{
    Loop srv, cli;
    Pair p(srv, cli);
    // Stopped only after both ends are connected. From here on the server reads nothing, so the
    // client's data piles up in the kernel and then in the queue.
    srv.stop();
    // With the 8 header bytes a frame is exactly 32768 bytes, so 1024 of them fill the 32 MiB
    // queue.
    const size_t payload = 32768 - 8;
    int          sent    = 0;
    int          rc      = 0;
    while (rc == 0) {
        ov::Buffer b(payload, 'p');
        // The payload begins with its own index, which the receiving side checks below.
        std::memcpy(b.data(), &sent, sizeof(sent));
        Critical<AsioProtonet> crit(cli.net());
        rc = p.c->send(0, Datagram(std::make_shared<ov::Buffer>(b)));
        // Counts accepted datagrams only, so the refused one is not expected at the server.
        if (rc == 0) ++sent;
    }
    EXPECT_EQ(ENOBUFS, rc);
    // At least the queue's worth went in; the kernel's buffers hold some more.
    EXPECT_GE(size_t(sent) * (payload + 8), AsioTcpSocket::max_send_q_bytes);
    srv.start();
    // Count rather than copy the 32 MiB received so far on every look: the copy holds
    // the recorder's mutex and starves the loop thread that records.
    ASSERT_TRUE(wait_until([&] { return srv.rec().count(Upcall::DATA, p.s->id()) == size_t(sent); }));
    const std::vector<ov::Buffer> got = srv.rec().data(p.s->id());
    // Index i at place i for every accepted datagram: a full queue loses, repeats and reorders
    // nothing.
    for (int i = 0; i < sent; ++i) {
        int n;
        std::memcpy(&n, got[i].data(), sizeof(n));
        ASSERT_EQ(i, n);
    }
    EXPECT_EQ(0, send(cli, p.c, "after")); // the queue took datagrams again
}

TEST(AsioTcp, ThrowingUpperLayerLeavesThroughTheLoopAndReadingGoesOn)
{
    // Run by the test itself, so that the exception comes out of event_loop on this thread, where
    // it can be checked.
    Loop                              srv(nullptr, false);
    std::unique_ptr<tessel::Acceptor> acc = srv.listen();
    RawClient                         raw(Loop::port_of(*acc));
    // Passes of 10 ms, at most 100 of them, so a connection that never comes ends the wait after
    // about a second.
    for (int i = 0; i < 100 && srv.rec().count(Upcall::CONNECTED, acc->id()) == 0; ++i) {
        srv.net().event_loop(ov::datetime::Period(10 * 1000 * 1000));
    }
    SocketPtr s = acc->accept();
    // The hook plays an upper layer that throws. The recorder has stored the datagram by then, as
    // "throw" is expected among the data below.
    srv.rec().hook = [](const Upcall& u) {
        if (u.kind == Upcall::DATA && std::string(u.bytes.begin(), u.bytes.end()) == "throw") throw std::runtime_error("upper layer");
    };
    raw.write(frame_bytes("throw"));
    EXPECT_THROW(
        for (int i = 0; i < 500; ++i) srv.net().event_loop(ov::datetime::Period(10 * 1000 * 1000)),
        std::runtime_error);
    // Arrives only if the socket started its next read although the upcall threw.
    raw.write(frame_bytes("after"));
    for (int i = 0; i < 500 && srv.rec().data(s->id()).size() < 2; ++i) {
        srv.net().event_loop(ov::datetime::Period(10 * 1000 * 1000));
    }
    EXPECT_EQ((std::vector<std::string>{"throw", "after"}), strs(srv.rec().data(s->id())));
    s->close();
    acc.reset();
}

TEST(AsioTcp, AcceptReturnsTheSameSocketUntilTheNext)
{
    Loop                              srv;
    std::unique_ptr<tessel::Acceptor> acc = srv.listen();
    // The client says nothing at first, so the two accept() calls below come before any data.
    RawClient                         one(Loop::port_of(*acc));
    ASSERT_TRUE(wait_until([&] { return srv.rec().count(Upcall::CONNECTED, acc->id()) == 1; }));
    SocketPtr a, b, c;
    {
        Critical<AsioProtonet> crit(srv.net());
        a = acc->accept();
        b = acc->accept(); // reading already started: nothing more
    }
    // With no new connection in between, a second accept() returns the same socket and not null.
    EXPECT_EQ(a, b);
    // A frame must arrive once even though accept() was called twice.
    one.write(frame_bytes("once"));
    ASSERT_TRUE(wait_until([&] { return srv.rec().data(a->id()).size() == 1; }));
    RawClient two(Loop::port_of(*acc));
    ASSERT_TRUE(wait_until([&] { return srv.rec().count(Upcall::CONNECTED, acc->id()) == 2; }));
    {
        Critical<AsioProtonet> crit(srv.net());
        c = acc->accept();
        a->close();
        c->close();
    }
    // The second connection replaces the first as the listener's answer; the first socket stays
    // usable through the test's own pointer.
    EXPECT_NE(a, c);
    tessel::test::drop(srv, acc);
}

TEST(AsioTcp, SetOptionNeedsARestart)
{
    Loop                    l(nullptr, false);
    // Never connected: the warning depends on the option alone.
    SocketPtr               s = l.net().socket(ov::URI("tcp://127.0.0.1:1"));
    orv_testing::LogCapture log;
    s->set_option("socket.recv_buf_size", "1M");
    EXPECT_EQ(1u, log.count(ov::LOG_WARN, "Setting socket.recv_buf_size in run time does not have effect, "
                                          "please set the configuration in provider options and restart"));
}

// Once per process: checked in a freshly started copy of this program, so that it holds
// in any test order and when the tests are repeated.
TEST(AsioTcpFreshProcess, BufferSizeBelowTheRequestWarnsOncePerProcess)
{
    // Runs in the child process. Its status tells whether there was exactly one warning, and the
    // text on stderr shows the number if the check fails.
    auto const run = [] {
        size_t warned = 0;
        {
            // 1 GiB is meant to be more than the system grants, so the buffer comes out smaller
            // than requested; only the server asks for it.
            Loop srv([](ov::Config& conf) { conf.set("socket.recv_buf_size", "1G"); });
            Loop cli;
            // Opened before the first listener or socket exists, so that no early warning is
            // missed.
            orv_testing::LogCapture log;
            {
                // Two pairs give the server several sockets that could each warn; the count has to
                // stay at 1.
                Pair p1(srv, cli);
                Pair p2(srv, cli);
            }
            warned = log.count(ov::LOG_WARN, "less than requested 1073741824");
        }
        std::fprintf(stderr, "warnings: %zu\n", warned);
        // Called after the inner block, when the loops are already gone.
        std::exit(warned == 1 ? 0 : 1);
    };
    // The threadsafe style starts the program anew instead of only forking, so a flag kept per
    // process begins unset.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "warnings: 1");
}

TEST(AsioTcp, ConnectAndListenErrors)
{
    Loop l(nullptr, false);
    {
        SocketPtr               s = l.net().socket(ov::URI("tcp://127.0.0.1"));
        Critical<AsioProtonet> crit(l.net());
        // The URI has no port, and the connect fails before anything is opened, so the same socket
        // serves for the next attempt.
        EXPECT_THROW(s->connect(ov::URI("tcp://127.0.0.1")), ov::NotSet);
        orv_testing::LogCapture log;
        // The top-level name "invalid" is reserved and never resolves, so the failure does not
        // depend on the network.
        const ov::Exception     e = orv_testing::thrown([&] { s->connect(ov::URI("tcp://no.such.host.invalid:1")); });
        EXPECT_NE(std::string(e.what()).find("error while connecting to remote host tcp://no.such.host.invalid:1"),
                  std::string::npos) << e.what();
        EXPECT_EQ(1u, log.count(ov::LOG_WARN, "error while connecting to remote host "));
        // A failed connect throws to the caller and leaves the socket closed, not failed.
        EXPECT_EQ(Socket::S_CLOSED, s->state());
    }
    std::unique_ptr<tessel::Acceptor> first = l.listen();
    const ov::URI                     taken("tcp://127.0.0.1:" + Loop::port_of(*first));
    Critical<AsioProtonet>            crit(l.net());
    // Creating the second acceptor is still allowed; only listen() claims the address and meets
    // EADDRINUSE.
    std::unique_ptr<tessel::Acceptor> second(l.net().acceptor(taken));
    orv_testing::expect_error([&] { second->listen(taken); }, EADDRINUSE,
                              "error while trying to listen '" + taken.to_string() + "', asio error '");
    EXPECT_THROW((void)first->state(), ov::Exception);
}

namespace {

// In a child: the listener meets EMFILE, retries, and accepts once descriptors are free.
[[noreturn]] void accept_after_emfile()
{
    // Each way out has a status of its own: 10 for the limit, 11 for no retry, 12 for no
    // connection, 0 for success.
    Loop                              l(nullptr, false);
    std::unique_ptr<tessel::Acceptor> acc  = l.listen();
    const std::string                 port = Loop::port_of(*acc);
    rlimit                            lim;
    // A small limit keeps the number of descriptors to use up low. Those already open stay open.
    lim.rlim_cur = lim.rlim_max = 64;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
    // Use up every descriptor but one, which the raw client takes.
    std::vector<int> fds;
    // Duplicates standard input until the system refuses, which happens at the limit.
    for (int fd; (fd = ::dup(0)) >= 0;) fds.push_back(fd);
    ::close(fds.back());
    fds.pop_back();
    // The constructor can return although nothing was accepted: the kernel completes the
    // connection in the listen queue, and accepting it then finds no free descriptor.
    RawClient               raw(port);
    orv_testing::LogCapture log;
    // Two warnings are needed, since one would only show the first failure and not the retry. At
    // most 40 passes of 50 ms, about 2 s.
    for (int i = 0; i < 40 && log.count(ov::LOG_WARN, "accept handler: ") < 2; ++i) {
        l.net().event_loop(ov::datetime::Period(50 * 1000 * 1000));
    }
    if (log.count(ov::LOG_WARN, "accept handler: ") < 2) _exit(11); // it retried
    // With descriptors free again the waiting connection must be accepted without the client
    // connecting anew.
    for (int fd : fds) ::close(fd);
    for (int i = 0; i < 100 && l.rec().count(Upcall::CONNECTED, acc->id()) == 0; ++i) {
        l.net().event_loop(ov::datetime::Period(20 * 1000 * 1000));
    }
    // _exit leaves without destructors or exit handlers and gives the parent the bare status.
    _exit(l.rec().count(Upcall::CONNECTED, acc->id()) == 1 ? 0 : 12);
}

} // namespace

TEST(AsioTcpDeathTest, AcceptingResumesAfterDescriptorsRanOut)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks need spare descriptors, which this test takes away.
    GTEST_SKIP() << "runs in the build without sanitizers";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The limit is lowered in the child only, so the other tests keep their descriptors.
    EXPECT_EXIT(accept_after_emfile(), ::testing::ExitedWithCode(0), "");
}

TEST(AsioTcp, DeferredCloseGivesUpWithoutProgress)
{
    Loop                              srv;
    std::unique_ptr<tessel::Acceptor> acc = srv.listen();
    RawClient                         raw(Loop::port_of(*acc)); // never reads
    SocketPtr s = accepted(srv, *acc);
    // Leaves a queue that cannot drain, since the client neither reads nor goes away.
    EXPECT_EQ(ENOBUFS, fill(srv, s));
    {
        Critical<AsioProtonet> crit(srv.net());
        s->close();
        // The close waits for the queued data at first, as it would for a slow but living peer.
        EXPECT_EQ(Socket::S_CLOSING, s->state());
    }
    // Nothing from outside ends this state, so the socket has to give up by itself; 20 s leaves
    // room for that.
    EXPECT_TRUE(wait_until([&] { return s->state() == Socket::S_CLOSED; }, std::chrono::seconds(20)));
    // What could not be sent is dropped with the close, and no failure is reported for it.
    EXPECT_EQ(0, s->stats().send_queue_bytes);
    EXPECT_EQ(0u, srv.rec().count(Upcall::FAILED, s->id()));
    tessel::test::drop(srv, acc);
}

// The loops start their reads and writes after leaving the network mutex.  A close from
// another thread at any moment of that traffic ends the socket cleanly: no failure at
// the closing end, the descriptor closed (the peer sees the end of the stream), every
// handler done, and what arrived a gap-free prefix of what was sent.
TEST(AsioTcp, CloseFromAnotherThreadDuringTraffic)
{
    struct Case {
        const char* scheme;
        int         rounds;
    };
    for (const Case& c : {Case{"tcp", 24}, Case{"ssl", 8}}) {
        const bool tls_on = std::string(c.scheme) == "ssl";
        // Both ends need certificates for ssl. The loops are kept for all rounds, so what one
        // round leaves behind would show up in the next.
        Loop srv(tls_on ? tls(certs().node()) : nullptr), cli(tls_on ? tls(certs().node2()) : nullptr);
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.scheme) + " round " + std::to_string(round));
            Pair              p(srv, cli, c.scheme);
            std::atomic<bool> stop{false};
            // The client streams numbered frames; the server answers a few of its own, so
            // that both of its directions are busy when it is closed.
            std::thread pump([&] {
                // The number rises only after an accepted send: on a full queue the same number is
                // tried again, so the accepted ones have no gaps. ENOTCONN means that the server's
                // close has arrived.
                for (int i = 0; !stop;) {
                    Critical<AsioProtonet> crit(cli.net());
                    const int rc = p.c->send(0, Datagram(bytes(std::to_string(i))));
                    if (rc == 0) ++i;
                    if (rc == ENOTCONN) break;
                }
            });
            // Moves the moment of the close: rounds 0 to 5 wait for 1, 41, 81, 121, 161 and 201
            // datagrams, then it starts over.
            const size_t seen = static_cast<size_t>(1 + (round % 6) * 40);
            ASSERT_TRUE(wait_until([&] { return srv.rec().data(p.s->id()).size() >= seen; }));
            {
                Critical<AsioProtonet> crit(srv.net());
                // In odd rounds a frame is queued just before the close, which then has something
                // to drain; in even rounds it has nothing new.
                if (round % 2 == 1) (void)p.s->send(0, Datagram(bytes(std::string(3000, 'a'))));
                p.s->close();
                // Closing or closed, depending on whether anything was left to write.
                EXPECT_NE(Socket::S_CONNECTED, p.s->state());
            }
            EXPECT_TRUE(wait_until([&] { return cli.rec().count(Upcall::FAILED, p.c->id()) == 1; }));
            stop = true;
            // The thread uses the pair and the flag by reference, so it must have ended before
            // either goes away.
            pump.join();
            EXPECT_TRUE(wait_until([&] { return p.s->state() == Socket::S_CLOSED; }));
            EXPECT_EQ(0u, srv.rec().count(Upcall::FAILED, p.s->id()));
            const std::vector<ov::Buffer> got = srv.rec().data(p.s->id());
            // Datagrams under way at the close may be missing at the end, but none in the middle.
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(std::to_string(i), str(got[i]));
            {
                Critical<AsioProtonet> crit(cli.net());
                p.c->close();
            }
            // Only this test (and the listener's last accept) hold the sockets once every
            // handler has run.
            EXPECT_TRUE(wait_until([&] { return p.s.use_count() <= 2 && p.c.use_count() == 1; }));
            // A socket or listener of the next round may get the same id, and Pair waits for a
            // count of exactly 1.
            srv.rec().clear();
            cli.rec().clear();
        }
    }
}

// -- TLS

TEST(AsioTls, HandshakeAndFrames)
{
    Loop                    srv(tls(certs().node())), cli(tls(certs().node2()));
    // Opened before the pair connects, as the handshake lines are logged during its construction.
    orv_testing::LogCapture log;
    {
        Pair p(srv, cli, "ssl");
        // One line from each end, since both loops log in this process.
        EXPECT_EQ(2u, log.count(ov::LOG_INFO, "SSL handshake successful, remote endpoint ssl://127.0.0.1:"));
        // OpenSSL names the TLS 1.3 suites with this prefix, unlike the older ones.
        EXPECT_EQ(2u, log.count(ov::LOG_INFO, " cipher: TLS_"));
        // Position 0: the address must begin with the ssl scheme.
        EXPECT_EQ(0u, p.c->remote_addr().find("ssl://127.0.0.1:"));
        EXPECT_EQ("ssl://127.0.0.1:" + Loop::port_of(*p.acc), p.acc->listen_addr());
        EXPECT_EQ(0, send(cli, p.c, "over tls"));
        // More than the 16384 bytes that one TLS record can carry, so the frame is put together
        // from several.
        EXPECT_EQ(0, send(srv, p.s, std::string(20000, 'r')));
        EXPECT_TRUE(wait_until([&] { return srv.rec().data(p.s->id()).size() == 1; }));
        EXPECT_EQ(std::vector<std::string>{"over tls"}, strs(srv.rec().data(p.s->id())));
        EXPECT_TRUE(wait_until([&] { return cli.rec().data(p.c->id()).size() == 1; }));
    }
}

TEST(AsioTls, ForeignCaFailsTheHandshakeOnce)
{
    Loop                    srv(tls(certs().node())), cli(tls(certs().foreign()));
    orv_testing::LogCapture log;
    // The last argument skips the waiting, because this connection never gets to CONNECTED; p.s
    // stays null.
    Pair                    p(srv, cli, "ssl", false);
    ASSERT_TRUE(wait_until([&] { return cli.rec().count(Upcall::FAILED, p.c->id()) == 1; }));
    EXPECT_EQ(0u, cli.rec().count(Upcall::CONNECTED, p.c->id()));
    // Either end may log the failed handshake, so the number of lines is not fixed.
    EXPECT_GE(log.count(ov::LOG_ERROR, "handshake with remote endpoint ssl://127.0.0.1:"), 1u);
    EXPECT_TRUE(wait_until([&] { return p.c.use_count() == 1; }));
    // Asked again after the last handler has let go of the socket: no second failure came late.
    EXPECT_EQ(1u, cli.rec().count(Upcall::FAILED, p.c->id()));
}

TEST(AsioTls, PlainBytesFailTheHandshake)
{
    Loop                              srv(tls(certs().node()));
    std::unique_ptr<tessel::Acceptor> acc = srv.listen("ssl");
    RawClient                         raw(Loop::port_of(*acc));
    // The listener reports a connection as soon as TCP has accepted it, before any TLS exchange.
    ASSERT_TRUE(wait_until([&] { return srv.rec().count(Upcall::CONNECTED, acc->id()) == 1; }));
    SocketPtr s;
    {
        Critical<AsioProtonet> crit(srv.net());
        s = acc->accept(); // still handshaking: reading starts after it
        EXPECT_EQ(Socket::S_CONNECTING, s->state());
    }
    orv_testing::LogCapture log;
    raw.write(checked_frame("not a TLS record", 2));
    ASSERT_TRUE(wait_until([&] { return srv.rec().count(Upcall::FAILED, s->id()) == 1; }));
    // The bytes are a valid frame, yet without a finished handshake nothing may be delivered.
    EXPECT_TRUE(srv.rec().data(s->id()).empty());
    // The address may be printed with either scheme at this stage, so the two counts are added;
    // together they must be one line.
    EXPECT_EQ(1u, log.count(ov::LOG_ERROR, "handshake with remote endpoint tcp://127.0.0.1:") +
                      log.count(ov::LOG_ERROR, "handshake with remote endpoint ssl://127.0.0.1:"));
    {
        Critical<AsioProtonet> crit(srv.net());
        s->close();
    }
    tessel::test::drop(srv, acc);
}
