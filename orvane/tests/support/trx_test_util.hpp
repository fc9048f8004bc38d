// Test helpers for transaction handles: a holder that drops its reference, pools and
// parameters that outlive the handles made from them, and delivered buffers of both
// formats built the way a sender builds them.  Each test owns what it builds.
#ifndef ORVANE_TESTS_TRX_TEST_UTIL_HPP
#define ORVANE_TESTS_TRX_TEST_UTIL_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ov_serialize.hpp"
#include "support/ws_test_util.hpp"
#include "trx_handle.hpp"

namespace trx_test {

using orvane::TrxHandle;
using ws_test::Bytes;

struct Unref {
    void operator()(TrxHandle* trx) const { trx->unref(); }
};
// Owns one reference.
typedef std::unique_ptr<TrxHandle, Unref> HandlePtr;

inline xelt_uuid_t uuid(uint8_t fill)
{
    xelt_uuid_t u;
    std::memset(u.data, fill, sizeof(u.data));
    return u;
}

// Pools and parameters for one test; they outlive every handle the test makes.
class Env {
public:
    Env()
        : local_pool(int(TrxHandle::LOCAL_STORAGE_SIZE()), 4, "TestLocal"),
          slave_pool(int(sizeof(TrxHandle)), 4, "TestSlave"),
          v2(".", 2, orvane::KeySet::FLAT16A), v3(".", 3, orvane::KeySet::FLAT16A),
          v4(".", 4, orvane::KeySet::FLAT16A)
    {}

    const TrxHandle::Params& params(int ver) const
    {
        return ver == 2 ? v2 : ver == 3 ? v3 : v4;
    }

    HandlePtr local(int ver, xelt_trx_id_t trx_id = 1, xelt_conn_id_t conn_id = 5,
                    uint8_t src = 0xAB)
    {
        return HandlePtr(TrxHandle::New(local_pool, params(ver), uuid(src), conn_id, trx_id));
    }
    HandlePtr received() { return HandlePtr(TrxHandle::New(slave_pool)); }

    // The bytes a version 3 or 4 sender replicates: keys a/b and a/c, the data pieces
    // (the first copied, the rest referenced), the handle flags and last seen.
    Bytes ws_ng(int ver, const std::vector<std::string>& data, uint32_t flags = 0,
                int64_t last_seen = 41, xelt_trx_id_t trx_id = 7, xelt_conn_id_t conn_id = 9)
    {
        HandlePtr       trx = local(ver, trx_id, conn_id, 0x5C);
        ws_test::Key    k1{"a", "b"};
        ws_test::Key    k2{"a", "c"};
        trx->append_key(k1.data(ver, XELT_KEY_EXCLUSIVE));
        trx->append_key(k2.data(ver, XELT_KEY_SHARED));
        for (size_t i = 0; i < data.size(); ++i) {
            trx->append_data(data[i].data(), data[i].size(), XELT_DATA_ORDERED, i == 0);
        }
        trx->set_flags(flags);
        orvane::WriteSetOut::GatherVector out;
        trx->write_set_out().gather(trx->source_id(), trx->conn_id(), trx->trx_id(), out);
        trx->set_last_seen_seqno(last_seen);
        return ws_test::flatten(out);
    }

    TrxHandle::LocalPool local_pool;
    TrxHandle::SlavePool slave_pool;
    TrxHandle::Params    v2;
    TrxHandle::Params    v3;
    TrxHandle::Params    v4;
};

// An old envelope written field by field: version, flags (low byte), source, ids, last
// seen, timestamp, the annotation with F_ANNOTATION, a MAC head with a MAC flag, then
// `body`.
inline Bytes envelope(int ver, uint8_t flags, const std::string& annotation = "",
                      uint16_t mac = 0, const Bytes& body = Bytes())
{
    Bytes b(TrxHandle::ENV_FIXED_SIZE);
    ov::serialize4(uint32_t(ver) << 24 | flags, b.data(), b.size(), 0);
    xelt_uuid_t const src = uuid(0x11);
    std::memcpy(b.data() + TrxHandle::ENV_SOURCE_OFF, src.data, sizeof(src.data));
    ov::serialize8(uint64_t(21), b.data(), b.size(), TrxHandle::ENV_CONN_OFF);
    ov::serialize8(uint64_t(22), b.data(), b.size(), TrxHandle::ENV_TRX_OFF);
    ov::serialize8(int64_t(23), b.data(), b.size(), TrxHandle::ENV_LAST_SEEN_OFF);
    ov::serialize8(int64_t(24), b.data(), b.size(), TrxHandle::ENV_TIMESTAMP_OFF);
    if (flags & TrxHandle::F_ANNOTATION) {
        Bytes n(4);
        ov::serialize4(uint32_t(annotation.size()), n.data(), n.size(), 0);
        b.insert(b.end(), n.begin(), n.end());
        b.insert(b.end(), annotation.begin(), annotation.end());
    }
    if (flags & (TrxHandle::F_MAC_HEADER | TrxHandle::F_MAC_PAYLOAD)) {
        b.push_back(uint8_t(mac & 0xFF));
        b.push_back(uint8_t(mac >> 8));
        b.insert(b.end(), size_t(mac & 0xFF), uint8_t(0xEE));
    }
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

} // namespace trx_test

#endif // ORVANE_TESTS_TRX_TEST_UTIL_HPP
