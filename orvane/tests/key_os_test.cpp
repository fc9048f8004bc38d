// Keys of the old write-set format: golden encodings per key version, the part limits,
// parsing of short and foreign input, and the printed form used in log lines.

#include "key_os.hpp"

#include "ov_serialize.hpp"
#include "support/ws_test_util.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvane::KeyOS;
using ws_test::Bytes;
using ws_test::expect_error;
using ws_test::hex;

// Checks keys by building them from string parts and running them through encoding, decoding,
// comparison, hashing and stream output. bufs() only borrows the strings it is given and make()
// drops its descriptor vector on return, yet some tests go on using a key after its part strings
// are gone, so a key has to hold its own bytes. Failing calls are checked by error code and
// message text.
std::vector<xelt_buf_t> bufs(const std::vector<std::string>& parts)
{
    std::vector<xelt_buf_t> b;
    for (const std::string& p : parts) b.push_back(xelt_buf_t{p.data(), p.size()});
    return b;
}

KeyOS make(int version, const std::vector<std::string>& parts, uint8_t flags = 0)
{
    std::vector<xelt_buf_t> const b = bufs(parts);
    return KeyOS(version, b.data(), b.size(), flags);
}

TEST(KeyOS, GoldenEncodingsRoundTrip)
{
    // Each part is a length byte plus its bytes, and a two-byte size, low byte first, precedes
    // them: "ab" and "c" give 3 + 2 = 5. Version 2 puts the flags byte in front of that size.
    struct Case {
        int                      version;
        std::vector<std::string> parts;
        uint8_t                  flags;
        const char*              golden;
    } const cases[] = {
        {1, {"ab", "c"}, 0, "0500026162" "0163"},
        {2, {"ab", "c"}, KeyOS::F_SHARED, "01" "0500026162" "0163"},
        {2, {}, 0, "00" "0000"},
        {1, {""}, 0, "0100" "00"},
    };
    for (const Case& c : cases) {
        KeyOS const  k = make(c.version, c.parts, c.flags);
        // Starting at offset 3 shows that both calls return the end offset in the buffer and not
        // the number of bytes handled.
        Bytes        buf(k.serial_size() + 3, 0xEE);
        size_t const end = k.serialize(buf.data(), buf.size(), 3);
        EXPECT_EQ(buf.size(), end);
        EXPECT_EQ(std::string(c.golden), hex(buf.data() + 3, k.serial_size()));

        KeyOS        back(c.version);
        size_t const off = back.unserialize(buf.data(), buf.size(), 3);
        EXPECT_EQ(end, off);
        EXPECT_TRUE(back == k);
        EXPECT_EQ(k.hash(), back.hash());
    }
}

TEST(KeyOS, PartLimits)
{
    std::vector<std::string> parts(255, "p");
    EXPECT_EQ(255u * 2, make(1, parts).keys().size());
    parts.push_back("q");
    expect_error([&] { make(1, parts); }, EINVAL, "maximum number of key parts exceeded: 256");

    // Only the first 255 bytes of a part count.
    std::string a(300, 'x'), b(300, 'x');
    b[280]        = 'y';
    KeyOS const ka = make(2, {a}), kb = make(2, {b});
    EXPECT_EQ(256u, ka.keys().size());
    EXPECT_TRUE(ka == kb);
    EXPECT_EQ(ka.hash(), kb.hash());
    // Flags and versions are not hashed, but flags are compared.
    EXPECT_EQ(make(2, {"k"}, 1).hash(), make(1, {"k"}).hash());
    EXPECT_FALSE(make(2, {"k"}, 1) == make(2, {"k"}, 0));
}

TEST(KeyOS, UnsupportedVersions)
{
    expect_error([] { make(3, {"a"}); }, ENOTRECOVERABLE, "unsupported key version: 3 (FATAL)");
    expect_error([] { make(0, {"a"}); }, ENOTRECOVERABLE, "unsupported key version: 0");
    Bytes const buf{0x01, 0x00, 0x00};
    for (int v : {0, 3}) {
        // Constructing from a version alone accepts 0 and 3; the refusal comes from unserialize(),
        // with a different error code than make() gives.
        KeyOS k(v);
        expect_error([&] { k.unserialize(buf.data(), buf.size(), 0); }, EPROTONOSUPPORT,
                     "unsupported key version: " + std::to_string(v));
    }
}

TEST(KeyOS, ShortBuffers)
{
    KeyOS const k = make(2, {"abc"});
    // Serializing one byte short writes nothing.
    Bytes buf(k.serial_size() - 1, 0xEE);
    try {
        k.serialize(buf.data(), buf.size(), 0);
        ADD_FAILURE();
    } catch (const ov::SerializationException& e) {
        EXPECT_EQ(std::to_string(k.serial_size()) + " > " + std::to_string(buf.size()),
                  std::string(e.what()).substr(0, 7));
    }
    EXPECT_EQ(Bytes(buf.size(), 0xEE), buf);

    Bytes full(k.serial_size());
    k.serialize(full.data(), full.size(), 0);
    // The whole key is 1 + 2 + 1 + 3 = 7 bytes, so lengths 0 to 6 cut it before the flags, around
    // the size field and inside the parts.
    for (size_t n = 0; n < full.size(); ++n) {
        Bytes const part(full.begin(), full.begin() + long(n)); // exactly n bytes
        KeyOS       back(2);
        EXPECT_THROW(back.unserialize(part.data(), part.size(), 0), ov::SerializationException)
            << n;
    }
}

TEST(KeyOS, Printing)
{
    std::ostringstream os;
    // If hex output stayed on, 10 would print as "a"; if a zero fill stayed, 7 would print as
    // "007".
    os << make(2, {"ab", "c"}, 1) << "|" << 10 << "|" << std::setw(3) << 7;
    EXPECT_EQ("1 6162 63 |10|  7", os.str()); // format and fill restored

    std::ostringstream os1;
    os1 << make(1, {"\n", ""});
    EXPECT_EQ("0a  ", os1.str());

    // A parts block whose length byte runs past its end.
    Bytes const bad{0x02, 0x00, 0x05, 0xAB};
    KeyOS       k(1);
    k.unserialize(bad.data(), bad.size(), 0);
    std::ostringstream os2;
    expect_error([&] { os2 << k; }, ENOTRECOVERABLE, "Keys buffer overflow by 4 bytes: 6/2");
    EXPECT_TRUE((os2.flags() & std::ios_base::basefield) == std::ios_base::dec);
}

} // namespace
