// Test and benchmark helper: delivered write sets of every protocol version built from a
// short description (source, seqnos, flags, keys, data size), as certification and the
// receive path see them.
// A WriteSetBuilder owns its pools, parameters and the copies it parses handles from;
// they outlive every handle it returns (each handle it returns holds one reference,
// which the caller drops).  Externally synchronized.  Header-only: it needs the
// replicator's headers, which the shared test library does not build against.
#ifndef ORV_TESTING_WS_BUILDER_HPP
#define ORV_TESTING_WS_BUILDER_HPP

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "key_data.hpp"
#include "trx_handle.hpp"
#include "write_set_ng.hpp"
#include "xelt.h"

namespace orv_testing {

struct KeyDesc {
    std::vector<std::string> parts;
    xelt_key_type_t          type;
};

inline KeyDesc sh(const std::string& k) { return KeyDesc{{k}, XELT_KEY_SHARED}; }
inline KeyDesc ss(const std::string& k) { return KeyDesc{{k}, XELT_KEY_SEMI}; }
inline KeyDesc ex(const std::string& k) { return KeyDesc{{k}, XELT_KEY_EXCLUSIVE}; }

// One delivered write set.
struct TrxDesc {
    int                  version   = 4;
    uint8_t              source    = 1; // every byte of the source UUID
    xelt_seqno_t         seqno     = 1; // global and local
    xelt_seqno_t         last_seen = 0;
    uint32_t             flags     = 0; // TrxHandle::F_ISOLATION, F_PA_UNSAFE
    std::vector<KeyDesc> keys;
    xelt_trx_id_t        trx_id    = 1;
    // Versions 3 and 4: a preordered write set with this range (-1: not preordered).
    int                  preordered = -1;
    // Bytes of ordered data.
    size_t               data_size = 0;
};

class WriteSetBuilder {
public:
    typedef std::vector<uint8_t> Bytes;

    // The reserves are the pools' numbers of blocks kept for reuse.
    explicit WriteSetBuilder(orvane::KeySet::Version key_format = orvane::KeySet::FLAT16A,
                             int local_reserve = 4, int slave_reserve = 4)
        : local_pool_(int(orvane::TrxHandle::LOCAL_STORAGE_SIZE()), local_reserve, "TestLocal"),
          slave_pool_(int(sizeof(orvane::TrxHandle)), slave_reserve, "TestSlave"),
          params_{{orvane::TrxHandle::Params(".", 1, key_format),
                   orvane::TrxHandle::Params(".", 2, key_format),
                   orvane::TrxHandle::Params(".", 3, key_format),
                   orvane::TrxHandle::Params(".", 4, key_format)}}
    {}
    WriteSetBuilder(const WriteSetBuilder&)            = delete;
    WriteSetBuilder& operator=(const WriteSetBuilder&) = delete;

    static xelt_uuid_t uuid(uint8_t const fill)
    {
        xelt_uuid_t u;
        std::memset(u.data, fill, sizeof(u.data));
        return u;
    }

    // The bytes a sender of that protocol version replicates.
    Bytes serialize(const TrxDesc& s)
    {
        using orvane::TrxHandle;
        struct Unref {
            void operator()(TrxHandle* t) const { t->unref(); }
        };
        std::unique_ptr<TrxHandle, Unref> trx(
            TrxHandle::New(local_pool_, params(s.version), uuid(s.source), 5, s.trx_id));
        for (const KeyDesc& k : s.keys) {
            std::vector<xelt_buf_t> b;
            for (const std::string& p : k.parts) b.push_back(xelt_buf_t{p.data(), p.size()});
            // Copied: the parts need not outlive this call.
            trx->append_key(orvane::KeyData(s.version, b.data(), int64_t(b.size()), k.type, true));
        }
        std::string const data(s.data_size, 'd');
        if (!data.empty()) trx->append_data(data.data(), data.size(), XELT_DATA_ORDERED, true);
        trx->set_flags(s.flags);
        if (s.version >= 3) {
            orvane::WriteSetOut::GatherVector out;
            trx->write_set_out().gather(trx->source_id(), trx->conn_id(), trx->trx_id(), out);
            if (s.preordered >= 0) {
                trx->write_set_out().set_preordered(s.preordered);
            } else {
                trx->set_last_seen_seqno(s.last_seen);
            }
            Bytes bytes;
            for (size_t i = 0; i < out.size(); ++i) {
                const uint8_t* const p = static_cast<const uint8_t*>(out[i].ptr);
                bytes.insert(bytes.end(), p, p + out[i].size);
            }
            return bytes;
        }
        trx->set_last_seen_seqno(s.last_seen);
        trx->flush(0);
        const orvane::MappedBuffer& c = trx->write_set_collection();
        return Bytes(c.data(), c.data() + c.size());
    }

    // A received handle over `buf` (which must outlive it), ordered at `seqno`.
    orvane::TrxHandle* parse(ov::byte_t* const buf, size_t const len, xelt_seqno_t const seqno)
    {
        orvane::TrxHandle* const trx = orvane::TrxHandle::New(slave_pool_);
        try {
            trx->unserialize(buf, len, 0);
        } catch (...) {
            trx->unref();
            throw;
        }
        trx->set_received(buf, seqno, seqno);
        return trx;
    }

    // A received handle over a copy of s's bytes that lives as long as the builder.
    orvane::TrxHandle* make(const TrxDesc& s)
    {
        buffers_.push_back(serialize(s));
        Bytes& b = buffers_.back();
        return parse(b.data(), b.size(), s.seqno);
    }

    // The copy `trx` was parsed from (make() only), so that a test can overwrite it as
    // the cache may reuse a released buffer.  Throws std::invalid_argument otherwise.
    Bytes& buffer_of(const orvane::TrxHandle& trx)
    {
        for (Bytes& b : buffers_) {
            if (b.data() == trx.action()) return b;
        }
        throw std::invalid_argument("not a buffer of this builder");
    }

    orvane::TrxHandle::LocalPool& local_pool() { return local_pool_; }
    orvane::TrxHandle::SlavePool& slave_pool() { return slave_pool_; }
    const orvane::TrxHandle::Params& params(int const ver) const
    {
        if (ver < 1 || ver > 4) throw std::invalid_argument("write-set version 1 to 4");
        return params_[size_t(ver - 1)];
    }

private:
    orvane::TrxHandle::LocalPool                   local_pool_;
    orvane::TrxHandle::SlavePool                   slave_pool_;
    std::array<orvane::TrxHandle::Params, 4>       params_;
    std::deque<Bytes>                              buffers_;
};

} // namespace orv_testing

#endif // ORV_TESTING_WS_BUILDER_HPP
