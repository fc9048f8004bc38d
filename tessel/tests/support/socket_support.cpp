/*
 * Drives real loopback sockets for the socket tests and records what reaches the layer above them.
 * A Loop registers the parameters, builds the event loop on them and inserts a stack of one
 * recorder; upcalls then run from the event loop through that stack into the recorder's list,
 * which tests copy out under its mutex. Listeners are made and deleted under the network's
 * critical section, because the loop thread may be running meanwhile. Hand-built frames go out
 * through a plain POSIX client, so a test chooses each byte itself.
 */
#include "support/socket_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "ov_asio_ssl.hpp"
#include "ov_serialize.hpp"
#include "tessel/conf.hpp"

namespace tessel {
namespace test {

void UpRecorder::handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um)
{
    Upcall u;
    u.id   = id;
    u.err  = um.err_no();
    // The user type is tested first: 0xff is data whatever the error number. For other types,
    // error 0 means connected and the rest, such as ECONNREFUSED, means failed.
    u.kind = um.user_type() == 0xff ? Upcall::DATA : (um.err_no() == 0 ? Upcall::CONNECTED : Upcall::FAILED);
    if (u.kind == Upcall::DATA) {
        // A message lies in two parts, the used tail of the header area and the payload past its
        // offset; they are joined in that order.
        u.bytes.insert(u.bytes.end(), dg.header() + dg.header_offset(), dg.header() + Datagram::header_size());
        u.bytes.insert(u.bytes.end(), dg.payload().begin() + dg.offset(), dg.payload().end());
    }
    {
        // The lock ends before the hook runs, so a hook may call ups() or count() without locking
        // this non-recursive mutex twice.
        std::lock_guard<std::mutex> lock(mtx_);
        ups_.push_back(u);
    }
    if (hook) hook(u);
}

std::vector<Upcall> UpRecorder::ups() const
{
    std::lock_guard<std::mutex> lock(mtx_);
    return ups_;
}

size_t UpRecorder::count(Upcall::Kind kind, const void* id) const
{
    std::lock_guard<std::mutex> lock(mtx_);
    size_t                      n = 0;
    for (const Upcall& u : ups_) n += (u.kind == kind && (id == nullptr || u.id == id));
    return n;
}

std::vector<ov::Buffer> UpRecorder::data(const void* id) const
{
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<ov::Buffer>     out;
    for (const Upcall& u : ups_) {
        if (u.kind == Upcall::DATA && (id == nullptr || u.id == id)) out.push_back(u.bytes);
    }
    return out;
}

void UpRecorder::clear()
{
    std::lock_guard<std::mutex> lock(mtx_);
    ups_.clear();
}

Loop::Loop(const std::function<void(ov::Config&)>& preset, bool threaded)
    : conf_(), net_(), rec_(conf_), stack_(), stop_(true), thread_()
{
    // Keys are registered before preset changes them, and preset runs before the event loop is
    // built from the registry. stop_ begins true, or start() would return at once.
    Conf::register_params(conf_);
    ov::ssl_register_params(conf_);
    if (preset) preset(conf_);
    net_.reset(new AsioProtonet(conf_, 0));
    stack_.push_proto(&rec_);
    net_->insert(&stack_);
    if (threaded) start();
}

Loop::~Loop()
{
    // The thread is joined before the stack is taken apart, and net_ is reset by hand because, as
    // an earlier member, it would otherwise outlive rec_ and stack_.
    stop();
    {
        Critical<AsioProtonet> crit(*net_);
        net_->erase(&stack_);
    }
    stack_.pop_proto(&rec_);
    net_.reset();
}

void Loop::start()
{
    if (!stop_) return;
    stop_   = false;
    thread_ = std::thread([this] {
        while (!stop_) net_->event_loop(ov::datetime::Period(20 * 1000 * 1000));
    });
}

void Loop::stop()
{
    if (stop_) return;
    // The flag is set before the interrupt, so the pass it ends finds the flag and leaves. Do not
    // call this from a hook on the loop thread, which cannot join itself.
    stop_ = true;
    net_->interrupt();
    thread_.join();
}

std::unique_ptr<Acceptor> Loop::listen(const std::string& scheme)
{
    // Port 0 lets the system pick a free port; port_of reads the real one after listen().
    const ov::URI             uri(scheme + "://127.0.0.1:0");
    Critical<AsioProtonet>    crit(*net_);
    std::unique_ptr<Acceptor> a(net_->acceptor(uri));
    a->listen(uri);
    return a;
}

std::string Loop::port_of(const Acceptor& a) { return ov::URI(a.listen_addr()).get_port(); }

void drop(Loop& loop, std::unique_ptr<Acceptor>& a)
{
    Critical<AsioProtonet> crit(loop.net());
    a.reset();
}

bool pump(Loop& a, Loop& b, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        a.net().event_loop(ov::datetime::Period(2 * 1000 * 1000));
        b.net().event_loop(ov::datetime::Period(2 * 1000 * 1000));
    }
    return true;
}

ov::Buffer frame_bytes(const std::string& payload, uint32_t flags, uint32_t crc, int version)
{
    ov::Buffer     b(8 + payload.size());
    // Nothing is masked or checked, so tests can build bad headers. Five payload bytes with
    // version 1 give 0x10000005.
    const uint32_t w = static_cast<uint32_t>(payload.size()) | flags | (static_cast<uint32_t>(version) << 28);
    (void)ov::serialize4(w, b.data(), b.size(), 0);
    (void)ov::serialize4(crc, b.data(), b.size(), 4);
    std::copy(payload.begin(), payload.end(), b.begin() + 8);
    return b;
}

ov::Buffer checked_frame(const std::string& payload, int type)
{
    if (type == 0) return frame_bytes(payload);
    const Datagram dg(bytes(payload));
    const NetHeader::checksum_t cs = NetHeader::checksum_type(type);
    return frame_bytes(payload, type == 1 ? NetHeader::F_CRC32 : NetHeader::F_CRC32C, crc32(cs, dg, 0));
}

ov::Buffer bytes(const std::string& s) { return ov::Buffer(s.begin(), s.end()); }

RawClient::RawClient(const std::string& port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
{
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family      = AF_INET;
    sa.sin_port        = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    const int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

RawClient::~RawClient() { close(); }

void RawClient::write(const ov::Buffer& b) { write(b.data(), b.size()); }

void RawClient::write(const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void RawClient::reset()
{
    // Lingering with a zero timeout makes close() drop unsent data and send a reset.
    const linger l = {1, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close();
}

void RawClient::close()
{
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, the destructor does nothing after an explicit close() or reset().
    fd_ = -1;
}

} // namespace test
} // namespace tessel
