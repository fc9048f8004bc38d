// Test support: an in-memory tessel::Socket that records what is sent on it.
//
// send() copies the datagram's bytes (header part and payload) into sent and returns
// send_result (0 by default: ENOBUFS or ENOTCONN make a full or broken socket);
// close() counts and moves to S_CLOSED.  remote and state are set by the test.  Not
// thread-safe: one test thread uses it.
#ifndef TESSEL_TESTS_FAKE_SOCKET_HPP
#define TESSEL_TESTS_FAKE_SOCKET_HPP

#include <memory>
#include <string>
#include <vector>

#include "tessel/socket.hpp"

namespace tessel {
namespace test {

class FakeSocket : public Socket {
public:
    explicit FakeSocket(const std::string& remote = "tcp://127.0.0.1:10001",
                        const std::string& uri = "tcp://127.0.0.1:10001")
        : Socket(ov::URI(uri)), remote(remote)
    {}

    void connect(const ov::URI&) override { state_ = S_CONNECTED; }
    void close() override
    {
        ++closes;
        state_ = S_CLOSED;
    }
    void set_option(const std::string& key, const std::string& value) override
    {
        options.push_back(key + "=" + value);
    }
    int send(int segment, const Datagram& dg) override;
    void        async_receive() override {}
    size_t      mtu() const override { return 1 << 15; }
    std::string local_addr() const override { return local; }
    std::string remote_addr() const override { return remote; }
    State       state() const override { return state_; }
    SocketId    id() const override { return this; }
    SocketStats stats() const override { return SocketStats(); }

    std::string                    remote;
    std::string                    local = "tcp://127.0.0.1:20002";
    State                          state_ = S_CONNECTED;
    int                            send_result = 0;
    int                            closes = 0;
    std::vector<std::vector<byte_t>> sent;
    std::vector<int>               segments;
    std::vector<std::string>       options;
};

typedef std::shared_ptr<FakeSocket> FakeSocketPtr;

// The bytes of dg from its read position on, header part first.
std::vector<byte_t> linear_bytes(const Datagram& dg);

} // namespace test
} // namespace tessel

#endif // TESSEL_TESTS_FAKE_SOCKET_HPP
