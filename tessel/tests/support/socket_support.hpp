// Test support of the socket tests: an event loop on its own registry with a stack of
// one recording layer, run either by a thread of its own in short passes or by the test
// itself; a blocking raw client; and hand-built frame bytes.
//
// UpRecorder keeps every upcall under its own mutex, so tests read it while the loop
// thread records.  Sockets and listeners must be released before their Loop.
#ifndef TESSEL_TESTS_SOCKET_SUPPORT_HPP
#define TESSEL_TESTS_SOCKET_SUPPORT_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asio_protonet.hpp"
#include "ov_config.hpp"
#include "tessel/protolay.hpp"
#include "tessel/socket.hpp"

namespace tessel {
namespace test {

struct Upcall {
    enum Kind { CONNECTED, FAILED, DATA };
    const void* id;
    Kind        kind;
    int         err;
    ov::Buffer  bytes;
};

// The lowest layer of a stack; records upcalls.  Socket upcalls of "connected" and
// "failed" carry the up-meta of an error number (user type 0); data carry the default.
class UpRecorder : public Protolay {
public:
    explicit UpRecorder(ov::Config& conf) : Protolay(conf) {}
    int  handle_down(Datagram&, const ProtoDownMeta&) override { return 0; }
    void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) override;

    std::vector<Upcall> ups() const;
    size_t              count(Upcall::Kind kind, const void* id = nullptr) const;
    // The data upcalls' bytes from id (any when null), in order.
    std::vector<ov::Buffer> data(const void* id = nullptr) const;
    void                    clear();

    // Runs inside handle_up, under the network mutex, after recording.
    std::function<void(const Upcall&)> hook;

private:
    mutable std::mutex  mtx_;
    std::vector<Upcall> ups_;
};

class Loop {
public:
    // preset changes the registry (after the framework's and TLS keys are registered)
    // before the event loop is built.
    explicit Loop(const std::function<void(ov::Config&)>& preset = nullptr, bool threaded = true);
    ~Loop();

    AsioProtonet& net() { return *net_; }
    UpRecorder&   rec() { return rec_; }
    ov::Config&   conf() { return conf_; }
    // Starts or stops the loop thread.
    void start();
    void stop();

    // A listener on 127.0.0.1 with an ephemeral port; the port as text.
    std::unique_ptr<Acceptor> listen(const std::string& scheme = "tcp");
    static std::string        port_of(const Acceptor& a);

private:
    ov::Config                    conf_;
    std::unique_ptr<AsioProtonet> net_;
    UpRecorder                    rec_;
    Protostack                    stack_;
    std::atomic<bool>             stop_;
    std::thread                   thread_;
};

// Deletes a listener under its loop's network mutex, as its owners do.
void drop(Loop& loop, std::unique_ptr<Acceptor>& a);

// Runs both loops by turns in this thread until done() or a deadline (false).
bool pump(Loop& a, Loop& b, const std::function<bool()>& done);

// The bytes of a frame: header word (len | flags | version << 28), checksum, payload.
ov::Buffer frame_bytes(const std::string& payload, uint32_t flags = 0, uint32_t crc = 0, int version = 0);
// A frame with the checksum of type (0 none, 1 CRC-32, 2 CRC-32C) over payload.
ov::Buffer checked_frame(const std::string& payload, int type);
ov::Buffer bytes(const std::string& s);

// A blocking TCP client of plain POSIX calls.
class RawClient {
public:
    explicit RawClient(const std::string& port);
    ~RawClient();
    void write(const ov::Buffer& b);
    void write(const uint8_t* p, size_t n);
    // Close with a reset instead of a FIN.
    void reset();
    void close();
    int  fd() const { return fd_; }

private:
    int fd_;
};

} // namespace test
} // namespace tessel

#endif // TESSEL_TESTS_SOCKET_SUPPORT_HPP
