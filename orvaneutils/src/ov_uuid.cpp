/*
 * Builds time-based 16-byte identifiers and converts them between raw bytes, text and streams.
 * Generation takes a tick from a clock step run under a mutex, moves it to the 1582 epoch, spreads
 * it over the time fields, then fills the clock sequence from a hash and the node from the caller
 * or the random device. The C functions do the work and report failure through return values; the
 * C++ functions after them turn those failures into exceptions, and the stream operators go
 * through the same print and scan. The last tick handed out is kept between calls.
 */
#include "ov_uuid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <istream>
#include <mutex>
#include <ostream>

#include "ov_date.hpp"
#include "ov_log.h"
#include "ov_mmh3.hpp"

const ov_uuid_t OV_UUID_NIL = {{0}};

namespace {

// 100-ns intervals from 1582-10-15 00:00 UTC to the Unix epoch.
constexpr uint64_t UUID_TIME_OFFSET = 0x01B21DD213814000ULL;

// The node fills the end of the array: 10 + 6 = 16 bytes, so a longer caller's node must be cut to
// NODE_LEN.
constexpr size_t NODE_OFFSET = 10;
constexpr size_t NODE_LEN    = 6;

const char* const RANDOM_DEVICE = "/dev/urandom";

// The generator state: the last timestamp handed out (100-ns units since the epoch).
std::mutex uuid_time_mtx;
uint64_t   uuid_time_last = 0;

// A second identifier within the same 100 ns waits for the clock to move on; the
// simulated clock moves only when told, so under it the next interval is taken instead.
uint64_t uuid_next_time()
{
    // Held across the whole loop, so that two threads cannot both compare against the same last
    // tick and return equal values.
    std::lock_guard<std::mutex> lock(uuid_time_mtx);
    uint64_t                    t;
    do {
        t = static_cast<uint64_t>(ov::datetime::Date::calendar().get_utc()) / 100;
        // With a last tick of 50 and a simulated clock standing at 5000 ns, t is 50 and becomes
        // 51; the next call gets 52. Without this step the loop would never end under a stopped
        // clock.
        if (t <= uuid_time_last && ov::datetime::SimClock::initialized()) t = uuid_time_last + 1;
    } while (t == uuid_time_last);
    uuid_time_last = t;
    return t;
}

void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put_be32(uint8_t* p, uint32_t v)
{
    put_be16(p, uint16_t(v >> 16));
    put_be16(p + 2, uint16_t(v));
}

uint64_t uuid_time(const ov_uuid_t* u)
{
    const uint8_t* const d   = u->data;
    // The bytes are widened before shifting: as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    uint64_t const       low = uint64_t(d[0]) << 24 | uint64_t(d[1]) << 16 |
                         uint64_t(d[2]) << 8 | uint64_t(d[3]);
    uint64_t const mid  = uint64_t(d[4]) << 8 | d[5];
    // The mask drops the version digit that ov_uuid_generate put in the top four bits: 0x11EE
    // gives 0x1EE.
    uint64_t const high = (uint64_t(d[6]) << 8 | d[7]) & 0x0FFF;
    return high << 48 | mid << 32 | low;
}

// Reads up to len bytes of the system's random device into buf.  Returns the number of
// bytes read (fewer at end of file), or -errno when the device cannot be opened.
ssize_t random_bytes(uint8_t* buf, size_t len)
{
    // Closes the descriptor on each way out; the return value is computed before the destructor
    // runs, so close() cannot disturb the errno being returned.
    struct Fd {
        int fd;
        ~Fd()
        {
            if (fd >= 0) ::close(fd);
        }
    } const dev{::open(RANDOM_DEVICE, O_RDONLY | O_CLOEXEC)};
    if (dev.fd < 0) return -errno;
    int const fd  = dev.fd;
    size_t    got = 0;
    // A read may deliver less than asked or be interrupted by a signal, so each pass continues at
    // buf + got.
    while (got < len) {
        ssize_t const n = ::read(fd, buf + got, len - got);
        if (n > 0)
            got += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return ssize_t(got);
}

// Used only when the random device cannot be opened.
void pseudo_random_node(uint8_t* node)
{
    long const   seed  = ov_rand_seed_long(ov::datetime::Date::calendar().get_utc(), node, getpid());
    // rand_r keeps its state in this local variable, so concurrent callers do not share a
    // sequence.
    unsigned int state = static_cast<unsigned int>(seed);
    for (size_t i = 0; i < NODE_LEN; ++i) {
        unsigned int const r = static_cast<unsigned int>(rand_r(&state));
        node[i]              = uint8_t(r ^ (r >> 8) ^ (r >> 16) ^ (r >> 24));
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Offsets in the text with earlier dashes counted: digits 0-7, dash at 8, digits 9-12, dash at 13.
// Printing and scanning both rely on it.
bool dash_at(size_t pos) { return pos == 8 || pos == 13 || pos == 18 || pos == 23; }

} // namespace

extern "C" {

long ov_rand_seed_long(long long time, const void* heap_ptr, pid_t pid)
{
    ov_rse_t const rse = {time, heap_ptr, &time, static_cast<long>(pid)};
    static_assert(sizeof(rse) == sizeof(long long) + 2 * sizeof(void*) + sizeof(long),
                  "ov_rse_t is hashed as raw bytes: no padding");
    return static_cast<long>(ov_mmh128_64(&rse, sizeof(rse)));
}

void ov_uuid_generate(ov_uuid_t* uuid, const void* node, size_t node_len)
{
    uint64_t const ts   = uuid_next_time() + UUID_TIME_OFFSET;
    long const     seed = ov_rand_seed_long(static_cast<long long>(ts), &OV_UUID_NIL, getpid());

    uint8_t* const d = uuid->data;
    put_be32(d, uint32_t(ts));
    put_be16(d + 4, uint16_t(ts >> 32));
    put_be16(d + 6, uint16_t(((ts >> 48) & 0x0FFF) | 0x1000));
    // Keeps 14 bits of the seed and sets the top two bits to 10: a seed ending in 0xFFFF is stored
    // as 0xBFFF.
    put_be16(d + 8, uint16_t((seed & 0x3FFF) | 0x8000));

    // Returns early so that the caller's node bytes stay exactly as given, without the 0x02 mark
    // set below.
    if (node != nullptr && node_len > 0) {
        std::memcpy(d + NODE_OFFSET, node, node_len < NODE_LEN ? node_len : NODE_LEN);
        return;
    }

    ssize_t const got = random_bytes(d + NODE_OFFSET, NODE_LEN);
    if (got < 0) {
        ov_debug("Failed to open %s for reading (%d).", RANDOM_DEVICE, int(got));
        pseudo_random_node(d + NODE_OFFSET);
    }
    // Marks the node as not an interface address.
    d[NODE_OFFSET] |= 0x02;
}

int ov_uuid_compare(const ov_uuid_t* left, const ov_uuid_t* right)
{
    return std::memcmp(left->data, right->data, sizeof(left->data));
}

// Rebuilds the timestamps because byte order is not time order: the low 32 bits are stored first,
// so tick 0x100000000 sorts before 0xFFFFFFFF in ov_uuid_compare.
int ov_uuid_older(const ov_uuid_t* left, const ov_uuid_t* right)
{
    uint64_t const l = uuid_time(left);
    uint64_t const r = uuid_time(right);
    if (l < r) return 1;
    if (l > r) return -1;
    return 0;
}

ssize_t ov_uuid_print(const ov_uuid_t* uuid, char* buf, size_t buflen)
{
    static const char digits[] = "0123456789abcdef";
    if (buflen < OV_UUID_STR_LEN + 1) return -1;
    size_t pos = 0;
    for (size_t i = 0; i < sizeof(uuid->data); ++i) {
        if (dash_at(pos)) buf[pos++] = '-';
        buf[pos++] = digits[uuid->data[i] >> 4];
        buf[pos++] = digits[uuid->data[i] & 0x0F];
    }
    buf[pos] = '\0';
    return OV_UUID_STR_LEN;
}

ssize_t ov_uuid_scan(const char* buf, size_t buflen, ov_uuid_t* uuid)
{
    if (buf == nullptr || buflen < OV_UUID_STR_LEN) return -1;
    // Filled first and copied out only after the last digit pair, so a bad character late in the
    // text leaves the caller's value alone.
    ov_uuid_t out;
    size_t    byte = 0;
    for (size_t pos = 0; pos < OV_UUID_STR_LEN;) {
        if (dash_at(pos)) {
            if (buf[pos] != '-') return -1;
            ++pos;
            continue;
        }
        int const hi = hex_value(buf[pos]);
        int const lo = hex_value(buf[pos + 1]); // pos + 1 < 36: no group ends a byte early
        if (hi < 0 || lo < 0) return -1;
        out.data[byte++] = uint8_t(hi << 4 | lo);
        pos += 2;
    }
    *uuid = out;
    return 16;
}

void ov_uuid_copy(ov_uuid_t* to, const ov_uuid_t* from) { *to = *from; }

} // extern "C"

namespace ov {

UUIDSerializeException::UUIDSerializeException(size_t need, size_t have)
    : Exception(std::to_string(need) + " > " + std::to_string(have), EMSGSIZE)
{}

UUIDScanException::UUIDScanException(const std::string& text)
    : Exception("could not parse UUID from '" + text + "'", EINVAL)
{}

// The global operator for ov_uuid_t is an exact match and wins over the one for UUID, which would
// need the implicit conversion and would call back into this method.
std::ostream& UUID::write_stream(std::ostream& os) const { return os << uuid_; }

std::istream& UUID::read_stream(std::istream& is) { return is >> uuid_; }

} // namespace ov

size_t ov_uuid_serialize(const ov_uuid_t& uuid, void* buf, size_t buflen, size_t offset)
{
    size_t const len = ov_uuid_serial_size(uuid);
    // The offset is tested first because the unsigned subtraction would otherwise wrap to a huge
    // size. With buflen 20 and offset 8, 12 bytes are left and the text reads "16 > 12".
    if (offset > buflen || buflen - offset < len)
        throw ov::UUIDSerializeException(len, offset > buflen ? 0 : buflen - offset);
    std::memcpy(static_cast<uint8_t*>(buf) + offset, uuid.data, len);
    return offset + len;
}

size_t ov_uuid_unserialize(const void* buf, size_t buflen, size_t offset, ov_uuid_t& uuid)
{
    size_t const len = ov_uuid_serial_size(uuid);
    if (offset > buflen || buflen - offset < len)
        throw ov::UUIDSerializeException(len, offset > buflen ? 0 : buflen - offset);
    std::memcpy(uuid.data, static_cast<const uint8_t*>(buf) + offset, len);
    return offset + len;
}

void ov_uuid_from_string(const std::string& text, ov_uuid_t& uuid)
{
    if (ov_uuid_scan(text.c_str(), text.size(), &uuid) == -1) throw ov::UUIDScanException(text);
}

std::ostream& operator<<(std::ostream& os, const ov_uuid_t& uuid)
{
    // Exactly the size ov_uuid_print requires, so its result needs no check.
    char text[OV_UUID_STR_LEN + 1];
    ov_uuid_print(&uuid, text, sizeof(text));
    return os << text;
}

std::istream& operator>>(std::istream& is, ov_uuid_t& uuid)
{
    // Zeroed so that a stream with nothing to read yields an empty word, which the scan rejects by
    // length. The width set below counts the NUL: of a 40-character word 36 are taken and 4 stay
    // in the stream.
    char word[OV_UUID_STR_LEN + 1] = {};
    is >> std::setw(sizeof(word)) >> word;
    ov_uuid_from_string(word, uuid);
    return is;
}
