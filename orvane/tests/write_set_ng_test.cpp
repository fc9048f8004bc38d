// Write sets of versions 3 and 4: header layout and golden bytes, gathering without
// copies, version detection, header and payload checks (in a thread from 4 MiB on),
// re-gathering for transfer, the size budget, annotations and spill-file names.

#include "write_set_ng.hpp"

#include "log_capture.hpp"
#include "ov_hash.hpp"
#include "ov_log.h"
#include "pfs_test_callback.hpp"
#include "support/ws_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;
using ws_test::Bytes;
using ws_test::expect_error;
using ws_test::hex;
using ws_test::Key;

typedef WriteSetNG::Header Header;

const std::string DIR = ".";

// Sixteen different bytes, A0 to AF, so that a swapped or shifted UUID shows in the golden bytes.
xelt_uuid_t test_uuid()
{
    xelt_uuid_t u;
    for (int i = 0; i < 16; ++i) u.data[i] = uint8_t(0xA0 + i);
    return u;
}

// A write set with `keys` two-part keys and the given data, gathered and flattened.
struct Built {
    Bytes  bytes;
    size_t gathered;
};

// Takes a write set through the order the writer needs: append, set the flags, gather, then set
// last_seen. Flattening comes last, while the writer still exists, because the gathered buffers
// point into it.
Built build(WriteSetNG::Version ver, const std::vector<std::string>& data, int keys = 2,
            uint16_t flags = 0)
{
    WriteSetOut ws(DIR, 26, KeySet::FLAT16A, nullptr, 0, 0, ov::RecordSet::VER2, ver);
    std::vector<Key> ks;
    for (int i = 0; i < keys; ++i) ks.push_back(Key{"db", "row" + std::to_string(i)});
    for (const Key& k : ks) ws.append_key(k.data(ver, XELT_KEY_EXCLUSIVE));
    for (const std::string& d : data) ws.append_data(d.data(), d.size(), true);
    ws.set_flags(flags);
    WriteSetOut::GatherVector out;
    size_t const              n = ws.gather(test_uuid(), 0x0102030405060708ULL, 26, out);
    // Changes the header that the first gathered buffer points to, so the flattened bytes contain
    // it although it comes after gather().
    ws.set_last_seen(1234);
    return Built{ws_test::flatten(out), n};
}

// Starts with the highest byte and shifts it up, which reads a little-endian number the same way
// on every platform.
uint64_t le64(const Bytes& b, size_t off)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[off + size_t(i)];
    return v;
}

// Recomputes the checksum over the first 56 bytes and stores it in the last 8 of a 64-byte header.
// Tests that change a header field call it so that the field itself is refused and not the
// checksum.
void fix_checksum(Bytes& b)
{
    uint64_t const c = ov_mmh128_64(b.data(), 56);
    for (int i = 0; i < 8; ++i) b[56 + size_t(i)] = uint8_t(c >> (8 * i));
}

// Borrows the bytes without copying: the vector has to outlive the reader, and an update such as
// set_seqno() writes into it.
ov_buf view(const Bytes& b) { return ov_buf{b.data(), ssize_t(b.size())}; }

TEST(WriteSetHeader, LayoutAndGoldenBytes)
{
    Built const w =
        build(WriteSetNG::VER4, {"hello"}, 1, WriteSetNG::F_COMMIT | WriteSetNG::F_PA_UNSAFE);
    ASSERT_EQ(w.gathered, w.bytes.size());
    const Bytes& b = w.bytes;
    ASSERT_GE(b.size(), 64u);
    // Everything but last_seen/timestamp (8-23) and the checksum is fixed.
    EXPECT_EQ("47434044" "0900" "0000", hex(b.data(), 8));
    // Reads back the value that build() set after gathering.
    EXPECT_EQ(1234, int64_t(le64(b, 8)));
    EXPECT_NE(0u, le64(b, 16)); // the monotonic clock
    EXPECT_EQ("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" "0807060504030201" "1a00000000000000",
              hex(b.data() + 24, 32));
    EXPECT_EQ(ov_mmh128_64(b.data(), 56), le64(b, 56));

    // The upper half of byte 1 follows the version: 0x33 here, 0x43 in the golden bytes above.
    EXPECT_EQ(0x33, build(WriteSetNG::VER3, {"x"}).bytes[1]);

    // Nothing appended: the header alone, no set announced.
    WriteSetOut               ws(DIR, 1, KeySet::FLAT8, nullptr, 0);
    WriteSetOut::GatherVector out;
    EXPECT_EQ(64u, ws.gather(test_uuid(), 1, 1, out));
    ASSERT_EQ(1u, out.size());
    // Byte 3 tells which sets follow; 0 means none.
    EXPECT_EQ(0, static_cast<const uint8_t*>(out[0].ptr)[3]);
}

TEST(WriteSetOut, GatherCopiesNothing)
{
    alignas(8) static ov::byte_t block[8192];
    std::string const            big(3000, 'r'); // referenced, not copied
    std::string const            small("stored");
    WriteSetOut                  ws(DIR, 7, KeySet::FLAT16A, block, sizeof(block));
    Key const                    key{"db", "t", "k"};
    ws.append_key(key.data(4, XELT_KEY_EXCLUSIVE));
    ws.append_data(small.data(), small.size(), true);
    ws.append_data(big.data(), big.size(), false);

    WriteSetOut::GatherVector out;
    size_t const              total = ws.gather(test_uuid(), 1, 2, out);

    // True when the whole buffer lies within the n bytes from lo, not just its start.
    auto inside = [](const ov_buf& b, const void* lo, size_t n) {
        const char* const p = static_cast<const char*>(b.ptr);
        const char* const l = static_cast<const char*>(lo);
        return p >= l && p + b.size <= l + n;
    };
    // One unit is an eighth of the block, rounded down to a multiple of 8: 8192 >> 6 is 128, and
    // 128 << 3 is 1024. Keys thus fall into bytes 0 to 1023 and stored data into 1024 to 6143.
    size_t const unit = (sizeof(block) >> 6) << 3;
    ASSERT_GE(out.size(), 4u);
    EXPECT_TRUE(inside(out[0], &ws, sizeof(ws))) << "the header lives in the writer";
    EXPECT_TRUE(inside(out[1], block, unit)) << "keys in the first unit";
    EXPECT_TRUE(inside(out[2], block + unit, 5 * unit)) << "stored data in the next five";
    bool referenced = false;
    for (size_t i = 0; i < out.size(); ++i) {
        // Equal pointers prove that the large buffer was passed on without a copy, which comparing
        // contents could not show.
        if (out[i].ptr == big.data()) referenced = out[i].size == ssize_t(big.size());
    }
    EXPECT_TRUE(referenced) << "the server's buffer is sent in place";
    EXPECT_EQ(total, ws_test::flatten(out).size());

    WriteSetOut::GatherVector again;
    // A writer can be gathered once only, even into a fresh vector.
    expect_error([&] { ws.gather(test_uuid(), 1, 2, again); }, EPERM, "already gathered");
}

TEST(WriteSetIn, RoundTrip)
{
    for (WriteSetNG::Version ver : {WriteSetNG::VER3, WriteSetNG::VER4}) {
        // 3 keys and two pieces of data; the counts checked below differ from these because parts
        // and pieces are merged.
        Built const w = build(ver, {"abc", "defg"}, 3, WriteSetNG::F_TOI);
        WriteSetIn  in(view(w.bytes));
        in.verify_checksum();
        EXPECT_EQ(ver, in.version());
        EXPECT_EQ(ssize_t(w.bytes.size()), in.size());
        EXPECT_EQ(WriteSetNG::F_TOI, in.flags());
        EXPECT_EQ(1234, in.last_seen());
        EXPECT_EQ(26u, in.trx_id());
        EXPECT_EQ(0x0102030405060708ULL, in.conn_id());
        EXPECT_EQ(0, std::memcmp(test_uuid().data, in.source_id().data, 16));
        EXPECT_EQ(0, in.pa_range());
        EXPECT_FALSE(in.annotated());

        EXPECT_EQ(KeySet::FLAT16A, in.keyset().version());
        EXPECT_EQ(3 + 1, in.keyset().count()); // one shared branch, three rows
        in.keyset().rewind();
        // Walks through every key part without looking at it; a part that cannot be parsed would
        // throw and fail the test.
        for (int i = 0; i < in.keyset().count(); ++i) in.keyset().next();

        // Two stored pieces of data were joined into one record: "abc" and "defg" come back as
        // seven bytes.
        ASSERT_EQ(1, in.dataset().count());
        in.dataset().rewind();
        DataSet::RecordIn const rec = in.dataset().next();
        EXPECT_EQ("abcdefg",
                  std::string(reinterpret_cast<const char*>(rec.buf()), size_t(rec.size())));
        EXPECT_EQ(0, in.unrdset().count());
    }
}

TEST(WriteSetNG, VersionDetection)
{
    struct Case {
        Bytes bytes;
        int   version;
    } const cases[] = {
        {{0x47, 0x33, 0x40}, -1},        {{0x47, 0x33, 0x40, 0x00}, 3},
        {{0x47, 0x43, 0x40, 0x00}, 4},   {{0x47, 0x44, 0x40, 0x00}, 4},
        {{0x47, 0x54, 0x40, 0x00}, 4},   {{0x47, 0x55, 0x40, 0x00}, 5},
        {{0x47, 0x34, 0x40, 0x00}, -1},  {{0x47, 0x32, 0x40, 0x00}, -1},
        {{0x47, 0x43, 0x1F, 0x00}, -1},  {{0x47, 0x43, 0x20, 0x00}, 4},
        {{0x00, 0x00, 0x00, 0x02}, 2},   {{0x00, 0x00, 0x00, 0x03}, -1},
        {{0x47, 0x00, 0x00, 0x01}, 1},   {{0x48, 0x43, 0x40, 0x00}, -1},
    };
    // Byte 1 holds the highest version in its upper half and the lowest in its lower half. 0x54
    // offers 5 down to 4 and is read as 4, 0x55 offers 5 alone and gives 5, and 0x34 has its
    // limits reversed and gives -1. Byte 2 has to be at least 0x20. Without 0x47 in front, a small
    // number in byte 3 can still name an old version.
    for (const Case& c : cases) {
        EXPECT_EQ(c.version, WriteSetNG::version(c.bytes.data(), c.bytes.size())) << hex(c.bytes);
    }
    // This overload turns a plain number into a version and throws for one that the class does not
    // handle.
    EXPECT_EQ(WriteSetNG::VER3, WriteSetNG::version(3));
    expect_error([] { WriteSetNG::version(2); }, EPROTO, "Unrecognized writeset version: 2");

    Bytes b = build(WriteSetNG::VER4, {"x"}).bytes;
    b[1]    = 0x55;
    // With a valid checksum, the version is the only thing left to refuse.
    fix_checksum(b);
    expect_error([&] { WriteSetIn in(view(b)); }, EPROTO, "Unrecognized writeset version: 5");
    Bytes old = {0x01, 0x00, 0x00, 0x02, 0, 0, 0, 0};
    expect_error([&] { WriteSetIn in(view(old)); }, EPROTO, "Unrecognized writeset version: 2");
}

TEST(WriteSetNG, FlagConversion)
{
    // With all bits set on input, only the four low flags come out, so flags without a counterpart
    // are dropped.
    EXPECT_EQ(0x0F, WriteSetNG::xelt_flags_to_ws_flags(0xFFFFFFFF));
    EXPECT_EQ(WriteSetNG::F_TOI | WriteSetNG::F_COMMIT,
              WriteSetNG::xelt_flags_to_ws_flags(XELT_FLAG_ISOLATION | XELT_FLAG_COMMIT));
}

TEST(WriteSetHeader, SizeMustCoverTheFixedFields)
{
    Bytes const good = build(WriteSetNG::VER4, {"x"}).bytes;
    // Byte 2 passes detection from 32 on, but the fields reach byte 63.
    for (uint8_t hsize : {32, 40, 63}) {
        // The copy ends exactly at the announced size, so the check has to use byte 2 before it
        // touches any later field.
        Bytes b(good.begin(), good.begin() + hsize); // nothing beyond it to read
        b[2] = hsize;
        expect_error([&] { WriteSetIn in(view(b)); }, EPROTO,
                     "Writeset header size " + std::to_string(hsize) + " is below 64");
        // The separate checksum function has to refuse such a size itself, as it can be called
        // without a WriteSetIn.
        expect_error([&] { Header::Checksum::verify(WriteSetNG::VER4, b.data(), hsize); }, EPROTO,
                     "is below 64");
    }
    // The opposite case: byte 2 still announces 64, but the buffer ends earlier. That gives
    // EMSGSIZE instead of EPROTO.
    for (size_t len : {32, 63}) {
        Bytes const b(good.begin(), good.begin() + long(len));
        expect_error([&] { WriteSetIn in(view(b)); }, EMSGSIZE,
                     "Input buffer size " + std::to_string(len) + " smaller than header size 64");
    }
}

std::string hex16(uint64_t v)
{
    // Sixteen hex digits and the terminator.
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

TEST(WriteSetHeader, LargerHeadersFromNewerWriters)
{
    // A header of 72 bytes: the same fields, the checksum in its last 8 bytes.
    Bytes const good = build(WriteSetNG::VER4, {"payload"}).bytes;
    Bytes       b(good.begin(), good.begin() + 56);
    // Adds eight zero bytes where the larger header has room for further fields, at offsets 56 to
    // 63.
    b.resize(64, 0);
    // Has to be set before the checksum is computed, because byte 2 is covered by it.
    b[2]               = 72;
    // Covers everything before the checksum: 72 - 8 = 64 bytes.
    uint64_t const c72 = ov_mmh128_64(b.data(), 64);
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(c72 >> (8 * i)));
    // The sets follow unchanged, now starting at offset 72 instead of 64.
    b.insert(b.end(), good.begin() + 64, good.end());

    WriteSetIn in(view(b));
    in.verify_checksum();
    EXPECT_EQ(72, in.header().size());
    EXPECT_EQ(3, in.keyset().count()); // db, row0, row1
    EXPECT_EQ(1, in.dataset().count());
    WriteSetIn::GatherVector whole;
    // Sending everything needs no new header, so the larger size does no harm here.
    EXPECT_EQ(b.size(), in.gather(whole, true, true));
    // The rewritten copy has room for 64 bytes only: refused rather than overrun.
    WriteSetIn::GatherVector part;
    expect_error([&] { in.gather(part, false, false); }, EMSGSIZE, "copy room of 64");
}

TEST(WriteSetHeader, EveryDamagedByteIsRefused)
{
    Bytes const good = build(WriteSetNG::VER4, {"payload"}).bytes;
    ASSERT_NO_THROW(WriteSetIn in(view(good)));
    for (size_t i = 0; i < 64; ++i) {
        Bytes b = good;
        b[i] ^= 0x01;
        // Byte 0 is needed to recognize the format, so the damage is noticed before any checksum
        // is computed.
        if (i == 0) {
            expect_error([&] { WriteSetIn in(view(b)); }, EPROTO,
                         "Unrecognized writeset version: -1");
            continue;
        }
        std::string text = "Header checksum mismatch: computed ";
        // For the other bytes the message can be predicted. Damage in 0 to 55 changes the computed
        // value, damage in 56 to 63 the one found. With byte 2 at 65 the reader looks for the
        // checksum one byte further on, so neither number applies.
        if (i != 2) { // byte 2 moves the checksum itself
            text += hex16(ov_mmh128_64(b.data(), 56)) + ", found " + hex16(le64(b, 56));
        }
        expect_error([&] { WriteSetIn in(view(b)); }, EINVAL, text);
    }
}

TEST(WriteSetHeader, UpdatesKeepTheChecksumValid)
{
    Bytes b = build(WriteSetNG::VER4, {"payload"}).bytes;
    {
        // The block ends this reader before the next one opens the same bytes, so the second sees
        // only what reached the buffer.
        WriteSetIn in(view(b));
        in.set_seqno(1000, 7);
    }
    WriteSetIn in(view(b)); // the update went into the buffer, checksum included
    EXPECT_EQ(1000, in.seqno());
    EXPECT_EQ(7, in.pa_range());
    // The range is stored in 16 bits and limited at both ends: -3 becomes 0, and 1 << 20 becomes
    // 65535 instead of losing its upper bits.
    in.set_seqno(5, -3);
    EXPECT_EQ(0, in.pa_range());
    in.set_seqno(5, 1 << 20);
    EXPECT_EQ(65535, in.pa_range());
    EXPECT_NO_THROW(Header::Checksum::verify(WriteSetNG::VER4, b.data(), 64));

    // The writer's preordered marking.
    struct Case {
        ssize_t  pa_range;
        uint16_t stored;
    } const cases[] = {{0, 2},         {1, 3},         {65532, 65534},
                       {65533, 65535}, {65534, 65535}, {1 << 20, 65535}};
    // The stored value is the range plus 2, limited to 65535. 65532 gives 65534, 65533 just
    // reaches the limit, and 65534 stays there rather than wrapping to 0.
    for (const Case& c : cases) {
        WriteSetOut               ws(DIR, 1, KeySet::FLAT8, nullptr, 0);
        WriteSetOut::GatherVector out;
        ws.gather(test_uuid(), 1, 1, out);
        ws.set_last_seen(99);
        ws.set_preordered(c.pa_range);
        Bytes const h = ws_test::flatten(out);
        WriteSetIn  r(view(h));
        EXPECT_EQ(c.stored, r.pa_range()) << c.pa_range;
        // Marking the write set as preordered replaced the last_seen of 99 with 0.
        EXPECT_EQ(0, r.last_seen());
    }
}

TEST(WriteSetHeaderDeathTest, UnknownVersionStopsTheProcess)
{
    // This call ends the process instead of throwing, so it has to run in the child process that
    // EXPECT_DEATH starts.
    EXPECT_DEATH(Header::size(WriteSetNG::Version(7)), "Unknown writeset version: 7");
}

// A write set of exactly `total` bytes (a multiple of 8): one key and one data buffer
// sized to fit.
Bytes sized_write_set(size_t total, std::string& data)
{
    Key const key{"db", "big"};
    // The data is referenced and not copied, so it lives in the caller's string and stays valid
    // until flatten() has read it.
    auto      make = [&](size_t data_size) {
        data.assign(data_size, 'd');
        WriteSetOut ws(DIR, 3, KeySet::FLAT16, nullptr, 0);
        ws.append_key(key.data(4, XELT_KEY_EXCLUSIVE));
        ws.append_data(data.data(), data.size(), false);
        WriteSetOut::GatherVector out;
        ws.gather(test_uuid(), 1, 1, out);
        ws.set_last_seen(1);
        return ws_test::flatten(out);
    };
    // The first attempt only measures how much headers, keys and padding add. If it comes out 120
    // bytes short, the second attempt gets 120 bytes more data. `total` has to be larger than 256.
    size_t const first = total - 256;
    Bytes        b     = make(first);
    b                  = make(first + (total - b.size()));
    EXPECT_EQ(total, b.size());
    return b;
}

// Looks for the check thread among the recorded instrumentation calls. It also expects as many
// ends as starts, so after a threaded check it may be called only when verify_checksum() has
// waited for the thread.
bool checksum_thread_ran(const orv_testing::PfsRecorder& rec)
{
    int inits = 0, destroys = 0;
    for (const orv_testing::PfsCall& c : rec.calls()) {
        // Records of other kinds, or of threads with another tag, do not count.
        if (c.type != XELT_PFS_INSTR_TYPE_THREAD ||
            c.tag != XELT_PFS_INSTR_TAG_WRITESET_CHECKSUM_THREAD)
            continue;
        if (c.op == XELT_PFS_INSTR_OPS_INIT) ++inits;
        if (c.op == XELT_PFS_INSTR_OPS_DESTROY) ++destroys;
    }
    EXPECT_EQ(inits, destroys);
    return inits > 0;
}

TEST(WriteSetIn, LargePayloadIsCheckedInAThread)
{
    std::string data;
    Bytes       ws = sized_write_set(size_t(WriteSetIn::SIZE_THRESHOLD), data);
    {
        orv_testing::PfsRecorder rec;
        WriteSetIn               in(view(ws));
        // What certification does while the payload is checked: read the keys and
        // write the seqno into the header.
        in.keyset().rewind();
        for (int i = 0; i < in.keyset().count(); ++i) in.keyset().next();
        // Writes into `ws` itself, which is why the damage case below builds the write set again.
        in.set_seqno(77, 3);
        in.verify_checksum();
        // Asked after verify_checksum(), when the thread has ended and its start and end can be
        // paired.
        EXPECT_TRUE(checksum_thread_ran(rec)) << "exactly the threshold";
        EXPECT_EQ(2, in.keyset().count());
        EXPECT_EQ(77, in.seqno());
        EXPECT_EQ(1, in.dataset().count());
    }
    {
        // One byte less: a smaller write set with 7 bytes the header does not announce.
        Bytes smaller = sized_write_set(size_t(WriteSetIn::SIZE_THRESHOLD) - 8, data);
        smaller.resize(smaller.size() + 7, 0);
        orv_testing::PfsRecorder rec;
        WriteSetIn               in(view(smaller));
        // Asked before verify_checksum(), so a thread started by the constructor would show up
        // here.
        EXPECT_FALSE(checksum_thread_ran(rec)) << "checked before the constructor returned";
        in.verify_checksum();
    }
    {
        // A damaged payload: the thread's verdict comes with verify_checksum().
        ws = sized_write_set(size_t(WriteSetIn::SIZE_THRESHOLD), data); // undo set_seqno
        // The middle of the buffer lies well inside the data record, far from the header and the
        // keys.
        ws[ws.size() / 2] ^= 0x20;
        orv_testing::LogCapture log;
        // The constructor has to succeed in spite of the damage, because the result is not known
        // yet.
        WriteSetIn              in(view(ws));
        expect_error([&] { in.verify_checksum(); }, EINVAL, "Writeset checksum failed");
        EXPECT_TRUE(log.contains("RecordSet checksum does not match"));
    }
}

// Has the signature of pthread_create() and fails as it does when the system has no room for
// another thread. EAGAIN is the 11 in the warning expected below.
int refuse_start(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// When the check thread cannot start, the payload is checked in the caller's thread:
// a damaged one is refused by the constructor instead of by verify_checksum().
TEST(WriteSetIn, RefusedCheckThreadChecksInTheCaller)
{
    Bytes const good = build(WriteSetNG::VER4, {"some data"}).bytes;
    {
        orv_testing::LogCapture log;
        // The second argument is the size from which a thread is used. With 1 even this tiny write
        // set asks for one, so the refusal can be tested without 4 MiB of data.
        WriteSetIn              in(view(good), 1, refuse_start);
        EXPECT_NO_THROW(in.verify_checksum());
        EXPECT_EQ(1u, log.count(OV_LOG_WARN, "Starting checksum thread failed: 11"));
    }
    Bytes bad = good;
    bad[good.size() - 12] ^= 0x04;
    orv_testing::LogCapture log;
    // The exception has to come from the constructor, as verify_checksum() is not called here.
    expect_error([&] { WriteSetIn in(view(bad), 1, refuse_start); }, EINVAL,
                 "Writeset checksum failed");
}

TEST(WriteSetIn, PayloadDamageAndMissingSets)
{
    Bytes const good = build(WriteSetNG::VER4, {"some data"}).bytes;
    // A damaged key or data byte: refused at once below the threshold, with the
    // record set's complaint at ERROR; unnoticed when not verified.
    for (size_t at : {size_t(64 + 30), good.size() - 12}) {
        Bytes b = good;
        b[at] ^= 0x04;
        orv_testing::LogCapture log;
        expect_error([&] { WriteSetIn in(view(b)); }, EINVAL, "Writeset checksum failed");
        bool logged = false;
        for (const auto& l : log.lines()) logged |= l.first == OV_LOG_ERROR;
        EXPECT_TRUE(logged);
        // A threshold of 0 switches the payload check off, so verify_checksum() has nothing to
        // report.
        WriteSetIn unchecked(view(b), 0);
        EXPECT_NO_THROW(unchecked.verify_checksum());
        EXPECT_EQ(1, unchecked.dataset().count()) << "the sets are parsed all the same";
    }

    // The header announces sets the buffer does not hold, or that read as empty.
    Bytes const header_only(good.begin(), good.begin() + 64);
    // The check for announced sets belongs to parsing and works even with the payload check off.
    expect_error([&] { WriteSetIn in(view(header_only), 0); }, EPROTO, "announced key set missing");
    Bytes empty_keys = good;
    empty_keys[64]   = 0x00; // a record-set byte 0 of version EMPTY
    expect_error([&] { WriteSetIn in(view(empty_keys), 0); }, EPROTO, "announced key set missing");

    Bytes bad_kver = good;
    // The key set version is in the upper four bits of byte 3. The lower half is kept, so the
    // other sets remain announced as before.
    bad_kver[3]    = uint8_t((5 << 4) | (bad_kver[3] & 0x0F));
    fix_checksum(bad_kver);
    // The key set is opened before the payload is checked, so its own message reaches the caller
    // even with the check on.
    expect_error([&] { WriteSetIn in(view(bad_kver)); }, EINVAL, "Unsupported KeySet version: 5");

    Bytes bad_dver = good;
    // 0xF3 clears bits 2 and 3, which hold the data set version, and 2 << 2 puts version 2 there.
    bad_dver[3]    = uint8_t((bad_dver[3] & 0xF3) | (2 << 2));
    fix_checksum(bad_dver);
    // With the check off, the data set is opened directly and its exception passes through
    // unchanged.
    expect_error([&] { WriteSetIn in(view(bad_dver), 0); }, EINVAL,
                 "Unrecognized DataSet version: 2");
    orv_testing::LogCapture log;
    // With the check on, the same error occurs inside it: the cause goes to the log, and the
    // caller gets the general message.
    expect_error([&] { WriteSetIn in(view(bad_dver)); }, EINVAL, "Writeset checksum failed");
    EXPECT_TRUE(log.contains("Unrecognized DataSet version: 2"));
}

TEST(WriteSetIn, RegatherForTransfer)
{
    // A write set carrying all four sets.
    WriteSetOut ws(DIR, 5, KeySet::FLAT16, nullptr, 0);
    Key const   key{"k"};
    ws.append_key(key.data(4, XELT_KEY_SHARED));
    ws.append_data("ordered", 7, true);
    ws.append_unordered("unordered", 9, true);
    ws.append_annotation("note", 4, true);
    WriteSetOut::GatherVector wout;
    ws.gather(test_uuid(), 1, 1, wout);
    ws.set_last_seen(10);
    Bytes const bytes = ws_test::flatten(wout);
    ASSERT_EQ(0x47, bytes[0]);
    // One byte announces all four sets: key version 3 in the upper half, data version 1 in bits 2
    // and 3, then one bit each for unordered data and annotation, together 0x37.
    EXPECT_EQ((3 << 4) | (1 << 2) | 0x02 | 0x01, bytes[3]);

    WriteSetIn in(view(bytes));
    in.verify_checksum();
    ASSERT_TRUE(in.annotated());
    EXPECT_EQ(1, in.unrdset().count());

    WriteSetIn::GatherVector whole;
    EXPECT_EQ(bytes.size(), in.gather(whole, true, true));
    // Asking for everything returns the received buffer as a single piece, with no new header.
    ASSERT_EQ(1u, whole.size());
    EXPECT_EQ(static_cast<const void*>(bytes.data()), whole[0].ptr);

    struct Case {
        bool    keys;
        bool    unrd;
        // Expected byte 3 of the new header. Data is kept in each case as 0x04, keys add 0x30 and
        // unordered data adds 0x02. The annotation bit is cleared throughout.
        uint8_t sets;
    } const cases[] = {{false, false, 0x04}, {true, false, 0x34}, {false, true, 0x06}};
    for (const Case& c : cases) {
        WriteSetIn::GatherVector out;
        size_t const             n = in.gather(out, c.keys, c.unrd);
        Bytes const              g = ws_test::flatten(out);
        ASSERT_EQ(n, g.size());
        EXPECT_EQ(c.sets, g[3]);
        // The result reads as a write set with just the announced sets; the annotation
        // set rides along behind them and is not read.
        WriteSetIn r(view(g));
        // Passes only if the new header has a fresh checksum, since byte 3 differs from the
        // received one.
        r.verify_checksum();
        EXPECT_EQ(c.keys ? 1 : 0, r.keyset().count());
        EXPECT_EQ(1, r.dataset().count());
        EXPECT_EQ(c.unrd ? 1 : 0, r.unrdset().count());
        EXPECT_FALSE(r.annotated());
        // Only the header is new; the sets are the received bytes in place.
        EXPECT_NE(static_cast<const void*>(bytes.data()), out[0].ptr);
        for (size_t i = 1; i < out.size(); ++i) {
            const uint8_t* const p = static_cast<const uint8_t*>(out[i].ptr);
            // Each further piece has to lie completely within the received buffer, which rules out
            // copied sets.
            EXPECT_TRUE(p >= bytes.data() && p + out[i].size <= bytes.data() + bytes.size());
        }
    }

    // Without a data set the partial gather is the header copy alone.
    Bytes const               keys_only = build(WriteSetNG::VER4, {}, 2).bytes;
    WriteSetIn                k(view(keys_only));
    WriteSetIn::GatherVector  out;
    EXPECT_EQ(64u, k.gather(out, false, false));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0, static_cast<const uint8_t*>(out[0].ptr)[3]);
}

TEST(WriteSetOut, SizeBudget)
{
    // 1000 less the sets' initial room (3 x 40) and the header (64).
    WriteSetOut ws(DIR, 1, KeySet::FLAT16, nullptr, 0, 0, ov::RecordSet::VER2, WriteSetNG::VER4,
                   DataSet::VER1, DataSet::VER1, 1000);
    // 1000 - 3 * 40 - 64 = 816.
    EXPECT_EQ(816, ws.left());
    std::string const data(2000, 'x');
    ws.append_data(data.data(), data.size(), false); // accepted: the limit is for gather
    Key const key{"a"};
    ws.append_key(key.data(4, XELT_KEY_SHARED));
    // The data takes its 2000 bytes although it is only referenced, and the key takes 16. What is
    // left is 816 - 2016 = -1200, the excess named in the message below.
    EXPECT_EQ(816 - 2000 - 16, ws.left());
    WriteSetOut::GatherVector out;
    expect_error([&] { ws.gather(test_uuid(), 1, 1, out); }, EMSGSIZE,
                 "Maximum writeset size exceeded by 1200");
    // The refusal comes before any buffer is added, so the caller is not left with half a write
    // set.
    EXPECT_EQ(0u, out.size());
}

TEST(WriteSetOut, SpillFileBaseNames)
{
    struct Case {
        uint64_t    id;
        std::string keys, data, unrd, annt;
    } const cases[] = {
        {26, "./0x0000001a_keys", "./0x0000001a_data", "./0x0000001a_unrd", "./0x0000001a_annt"},
        {0x123456789ULL, "./0x123456789_keys", "./0x123456789_data", "./0x123456789_unrd",
         "./0x123456789_annt"},
    };
    for (const Case& c : cases) {
        WriteSetOut::BaseNameCommon const common(DIR, c.id);
        auto name = [](const ov::Allocator::BaseName& bn) {
            std::ostringstream os;
            // Leaves the stream in decimal mode, so the hex digits have to come from print()
            // itself.
            os << std::dec;
            bn.print(os);
            return os.str();
        };
        EXPECT_EQ(c.keys, name(WriteSetOut::BaseNameImpl<WriteSetOut::keys_suffix>(common)));
        EXPECT_EQ(c.data, name(WriteSetOut::BaseNameImpl<WriteSetOut::data_suffix>(common)));
        EXPECT_EQ(c.unrd, name(WriteSetOut::BaseNameImpl<WriteSetOut::unrd_suffix>(common)));
        EXPECT_EQ(c.annt, name(WriteSetOut::BaseNameImpl<WriteSetOut::annt_suffix>(common)));
    }
}

TEST(WriteSetIn, AnnotationIsPrintedEscaped)
{
    WriteSetOut       ws(DIR, 5, KeySet::FLAT16, nullptr, 0);
    // The length is given explicitly: nine characters, a newline, four letters, the escape
    // character, three more characters, a tab and 0x7f make 20.
    std::string const note("SELECT 1;\nDROP\x1b[2J\t\x7f", 20);
    ws.append_data("d", 1, true);
    ws.append_annotation(note.data(), note.size(), true);
    WriteSetOut::GatherVector out;
    ws.gather(test_uuid(), 1, 1, out);
    ws.set_last_seen(1);
    Bytes const bytes = ws_test::flatten(out);

    WriteSetIn in(view(bytes));
    in.verify_checksum();
    std::ostringstream os;
    in.write_annotation(os);
    // Newline and tab get their short forms and other control characters a hex code, so that an
    // annotation can neither break a log line nor send commands to a terminal.
    EXPECT_EQ("SELECT 1;\\nDROP\\x1b[2J\\t\\x7f", os.str());
}

TEST(DataSetOut, RefusesDataWithoutAVersion)
{
    // A set of version EMPTY can be constructed, and only adding data to it fails.
    DataSetOut ds(nullptr, 0, ov::Allocator::BASE_NAME_DEFAULT, DataSet::EMPTY,
                  ov::RecordSet::VER2);
    expect_error([&] { ds.append("x", 1, true); }, EINVAL, "takes no data");
    expect_error(
        [] {
            // An unknown version, in contrast, is already refused by the constructor.
            DataSetOut d(nullptr, 0, ov::Allocator::BASE_NAME_DEFAULT, DataSet::Version(2),
                         ov::RecordSet::VER2);
        },
        EINVAL, "Unrecognized DataSet version: 2");
}

} // namespace
