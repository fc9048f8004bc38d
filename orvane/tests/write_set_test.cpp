// The old write-set body: key de-duplication, the body's golden layout and round trip,
// the blocks located in place, and refusals of short or inconsistent input.

#include "write_set.hpp"

#include "ov_serialize.hpp"
#include "support/ws_test_util.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using orvane::KeyData;
using orvane::KeyOS;
using orvane::WriteSet;
using ws_test::Bytes;
using ws_test::expect_error;
using ws_test::hex;
using ws_test::Key;

Bytes serialized(const WriteSet& ws, size_t offset = 0)
{
    Bytes        b(offset + ws.serial_size(), 0xEE);
    size_t const end = ws.serialize(b.data(), b.size(), offset);
    EXPECT_EQ(b.size(), end);
    return b;
}

TEST(WriteSet, KeysAreStoredOnce)
{
    struct Step {
        Key             key;
        xelt_key_type_t type;
        bool            stored;
    };
    std::string const long_a = std::string(255, 'a') + "1", long_b = std::string(255, 'a') + "2";
    std::vector<Step> const steps = {
        {{"db", "t", "1"}, XELT_KEY_EXCLUSIVE, true},
        {{"db", "t", "1"}, XELT_KEY_EXCLUSIVE, false},
        {{"db", "t", "1"}, XELT_KEY_SEMI, false},   // semi and exclusive carry no flag
        {{"db", "t", "1"}, XELT_KEY_SHARED, true},  // the shared flag makes it another key
        {{"db", "t", "2"}, XELT_KEY_EXCLUSIVE, true},
        {{}, XELT_KEY_EXCLUSIVE, true},
        {{}, XELT_KEY_EXCLUSIVE, false},
        {{long_a}, XELT_KEY_EXCLUSIVE, true},
        {{long_b}, XELT_KEY_EXCLUSIVE, false}, // differs only after byte 255
    };
    WriteSet ws(2);
    size_t   expected = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        ws.append_key(steps[i].key.data(2, steps[i].type));
        if (steps[i].stored) ++expected;
        WriteSet::KeySequence keys;
        ws.get_keys(keys);
        EXPECT_EQ(expected, keys.size()) << "step " << i;
    }
    WriteSet::KeySequence keys;
    ws.get_keys(keys);
    EXPECT_EQ(0, keys[0].flags());
    EXPECT_EQ(KeyOS::F_SHARED, keys[1].flags());
}

TEST(WriteSet, TooManyPartsAppendNothing)
{
    WriteSet                ws(1);
    std::string const       p("p");
    std::vector<xelt_buf_t> parts(256, xelt_buf_t{p.data(), 1});
    expect_error([&] { ws.append_key(KeyData(1, parts.data(), 256, XELT_KEY_SHARED, false)); },
                 EINVAL, "maximum number of key parts exceeded: 256");
    EXPECT_TRUE(ws.get_key_buf().empty());
    EXPECT_NO_THROW(ws.append_key(KeyData(1, parts.data(), 255, XELT_KEY_SHARED, false)));
}

TEST(WriteSet, BodyLayoutAndRoundTrip)
{
    WriteSet  ws(1);
    Key const key{"ab", "c"};
    ws.append_key(key.data(1, XELT_KEY_EXCLUSIVE));
    ws.append_data("xy", 2);
    ws.append_data("z", 1);
    EXPECT_EQ(4u + 7 + 4 + 3, ws.serial_size());
    Bytes const body = serialized(ws, 2);
    EXPECT_EQ("07000000"
              "05000261620163"
              "03000000"
              "78797a",
              hex(body.data() + 2, body.size() - 2));

    WriteSet back(1);
    EXPECT_EQ(body.size(), back.unserialize(body.data(), body.size(), 2));
    EXPECT_EQ(ws.get_key_buf(), back.get_key_buf());
    EXPECT_EQ(ws.get_data(), back.get_data());

    // One byte short: nothing written, the end of the block that does not fit reported.
    for (size_t cut : {size_t(1), size_t(10)}) {
        Bytes        buf(ws.serial_size() + 2 - cut, 0xEE);
        size_t const need = cut == 1 ? 2 + 18 : 2 + 11; // data block, key block
        expect_error([&] { ws.serialize(buf.data(), buf.size(), 2); }, EMSGSIZE,
                     std::to_string(need) + " > " + std::to_string(buf.size()));
        EXPECT_EQ(Bytes(buf.size(), 0xEE), buf);
    }

    // A short buffer to parse leaves the write set as it was.
    for (size_t n = 2; n < body.size(); ++n) {
        Bytes const part(body.begin(), body.begin() + long(n));
        EXPECT_THROW(back.unserialize(part.data(), part.size(), 2), ov::SerializationException);
        EXPECT_EQ(ws.get_data(), back.get_data());
    }
}

TEST(WriteSet, UnserializeDropsStaleKeyReferences)
{
    WriteSet  ws(2);
    Key const a{"aaaaaaaa", "bbbbbbbb"}, b{"b"};
    ws.append_key(a.data(2, XELT_KEY_EXCLUSIVE));
    WriteSet other(2);
    other.append_key(b.data(2, XELT_KEY_EXCLUSIVE));
    Bytes const body = serialized(other);
    ws.unserialize(body.data(), body.size(), 0);

    // The key of the replaced block is new again, and nothing is parsed at old offsets.
    ws.append_key(a.data(2, XELT_KEY_EXCLUSIVE));
    WriteSet::KeySequence keys;
    ws.get_keys(keys);
    ASSERT_EQ(2u, keys.size());
    KeyData const kd = a.data(2, XELT_KEY_EXCLUSIVE);
    EXPECT_TRUE(keys[1] == KeyOS(2, kd.parts, 2, 0));
}

TEST(WriteSet, SegmentsAndKeysInPlace)
{
    WriteSet  ws(2);
    Key const k1{"x"}, k2{"y", "z"};
    ws.append_key(k1.data(2, XELT_KEY_SHARED));
    ws.append_key(k2.data(2, XELT_KEY_EXCLUSIVE));
    ws.append_data("data", 4);
    Bytes const body = serialized(ws, 1);

    std::pair<size_t, size_t> const keys_seg = WriteSet::segment(body.data(), body.size(), 1);
    EXPECT_EQ(5u, keys_seg.first);
    EXPECT_EQ(ws.get_key_buf().size(), keys_seg.second);
    std::pair<size_t, size_t> const data_seg =
        WriteSet::segment(body.data(), body.size(), keys_seg.first + keys_seg.second);
    EXPECT_EQ("data", std::string(reinterpret_cast<const char*>(body.data() + data_seg.first),
                                  data_seg.second));

    WriteSet::KeySequence keys;
    EXPECT_EQ(keys_seg.first + keys_seg.second,
              WriteSet::keys(body.data(), body.size(), 1, 2, keys));
    ASSERT_EQ(2u, keys.size());
    WriteSet::KeySequence own;
    ws.get_keys(own);
    EXPECT_TRUE(keys[0] == own[0] && keys[1] == own[1]);

    // Three bytes left for the length field; a length running past the buffer.
    expect_error([&] { WriteSet::segment(body.data(), 3, 0); }, EMSGSIZE, "4 > 3");
    EXPECT_THROW(WriteSet::segment(body.data(), 3, 0), ov::SerializationException);
    Bytes const past{0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4};
    expect_error([&] { WriteSet::segment(past.data(), past.size(), 0); }, EMSGSIZE, "");

    // A key block shorter than its key: the key must not borrow the data block's bytes.
    Bytes cut = body;
    cut[1]    = uint8_t(cut[1] - 1);
    WriteSet::KeySequence none;
    EXPECT_THROW(WriteSet::keys(cut.data(), cut.size(), 1, 2, none), ov::SerializationException);
}

} // namespace
