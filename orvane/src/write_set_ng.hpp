// Write sets of versions 3 and 4: a 64-byte checksummed header, then the key, ordered
// data, unordered and annotation record sets, each present when the header says so.
// WriteSetNG::Header lays out and checks the header; WriteSetOut owns the record sets of
// a local transaction (pages, spill files), borrows the server's unstored data and the
// directory name, and gathers it all without copying; WriteSetIn reads a received buffer
// it does not own, checking a large payload in a thread of its own.  All externally
// synchronized; while that thread runs, the owner may use only the header and key set.
//
// Header (little-endian):
//   0 magic 'G' | 1 versions (writer << 4 | 3) | 2 header size | 3 sets
//   4 flags (16) | 6 pa_range (16) | 8 last_seen / seqno (64) | 16 timestamp (64)
//   24 source UUID (16) | 40 conn_id (64) | 48 trx_id (64) | 56 checksum (64)
//   sets: bits 4-7 key-set version, 2-3 data-set version, 1 unordered, 0 annotation
#ifndef ORVANE_WRITE_SET_NG_HPP
#define ORVANE_WRITE_SET_NG_HPP

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "data_set.hpp"
#include "key_data.hpp"
#include "key_set.hpp"
#include "ov_alloc.hpp"
#include "ov_buffer.hpp"
#include "ov_rset.hpp"
#include "ov_thread.hpp"
#include "ov_vector.hpp"
#include "xelt.h"

namespace orvane {

class WriteSetNG {
public:
    enum Version : int { VER3 = 3, VER4 = 4 };
    static constexpr Version MAX_VERSION = VER4;
    // Default limit of a write set's size.
    static constexpr size_t MAX_SIZE     = 2147483647;
    static constexpr int    MAX_PA_RANGE = 65535;

    // Header flags.
    enum Flags : uint16_t { F_COMMIT = 1, F_ROLLBACK = 2, F_TOI = 4, F_PA_UNSAFE = 8 };

    typedef ov::RecordSetOutBase::GatherVector GatherVector;

    // Detects the format from the first bytes: 3 or 4 for this format, a higher number
    // for a version too new to read, 0 to 2 for the old format, -1 when unrecognised.
    static int version(const void* buf, size_t size);
    // 3 or 4; EPROTO "Unrecognized writeset version: <ver>" otherwise.
    static Version version(int ver);

    // The provider interface's commit, rollback, isolation and parallel-unsafe bits
    // (1, 2, 4, 8) as header flags; other bits are dropped.
    static uint16_t xelt_flags_to_ws_flags(uint32_t xelt_flags)
    {
        return static_cast<uint16_t>(xelt_flags & (F_COMMIT | F_ROLLBACK | F_TOI | F_PA_UNSAFE));
    }

    class Header {
    public:
        struct Offsets {
            int header_ver_;
            int header_size_;
            int sets_;
            int flags_;
            int pa_range_;
            int last_seen_;
            int seqno_;
            int timestamp_;
            int source_id_;
            int conn_id_;
            int trx_id_;
            int crc_;
        };
        static constexpr Offsets V3 = {1, 2, 3, 4, 6, 8, 8, 16, 24, 40, 48, 56};

        static constexpr ov::byte_t MAGIC_BYTE       = 0x47;
        static constexpr int        V3_CHECKSUM_SIZE = 8;
        static constexpr ov::byte_t V3_ANNOT_FLAG    = 0x01;
        static constexpr ov::byte_t V3_UNORD_FLAG    = 0x02;
        static constexpr int        V3_SIZE          = 64;
        static constexpr int        MAX_HEADER_SIZE  = 64;
        // Version detection needs no more than this.
        static constexpr int        MIN_DETECT_SIZE  = 32;

        // The 64-bit fast hash of all header bytes in front of the checksum.
        class Checksum {
        public:
            typedef uint64_t type_t;
            static void compute(const void* ptr, size_t size, type_t& value);
            // Checks the header of `size` bytes at ptr (its size byte, as the caller has
            // checked against the buffer): EPROTO when size is below 64, EINVAL "Header
            // checksum mismatch: computed <16 hex>, found <16 hex>" on a difference.
            static void verify(Version ver, const void* ptr, ssize_t size);
        };

        // An outgoing header in local storage, all zero.
        explicit Header(Version ver);
        // An empty header for a reader; read_buf() binds it.
        Header();
        Header(const Header&)            = delete;
        Header& operator=(const Header&) = delete;

        // 64 for versions 3 and 4; any other number is a fault of the program: FATAL
        // "Unknown writeset version: <ver>" and the process stops.
        static int size(Version ver);

        // Fills the outgoing header and appends it (its own storage) to out; returns its
        // size.  The checksum is valid at once; set_last_seen() refreshes it.
        size_t gather(KeySet::Version kver, DataSet::Version dver, bool unord, bool annot,
                      uint16_t flags, const xelt_uuid_t& source, const uint64_t& conn,
                      const uint64_t& trx, GatherVector& out);

        // Field updates; each refreshes the checksum.  On a received header they write
        // into the received buffer.
        void set_last_seen(const int64_t& last_seen); // also stamps the monotonic clock
        void set_seqno(const int64_t& seqno, uint16_t pa_range);
        void set_preordered(uint16_t pa_range);
        void set_flags(uint16_t flags);
        void set_pa_range(uint16_t pa_range);

        // Adopts a received header: version 3 or 4 (EPROTO "Unrecognized writeset
        // version: <v>"), 64 <= header size (EPROTO) <= buffer size (EMSGSIZE "Input
        // buffer size <n> smaller than header size <h>"), and a matching checksum.  The
        // buffer must outlive the header.
        void read_buf(const ov_buf& buf);

        // A copy in local storage announcing the data set, the key set only when
        // include_keys and the unordered set only when include_unrd, never the
        // annotation set; its checksum is recomputed.  Valid until the next copy().
        ov::Buf copy(bool include_keys, bool include_unrd);

        Version           version() const { return ver_; }
        int               size() const { return size_; }
        const ov::byte_t* ptr() const { return ptr_; }
        const ov::byte_t* payload() const { return ptr_ + size_; }

        KeySet::Version keyset_ver() const
        {
            return static_cast<KeySet::Version>(ptr_[V3.sets_] >> 4);
        }
        bool has_keys() const { return keyset_ver() != KeySet::EMPTY; }
        bool has_unrd() const { return ptr_[V3.sets_] & V3_UNORD_FLAG; }
        bool has_annt() const { return ptr_[V3.sets_] & V3_ANNOT_FLAG; }
        DataSet::Version dataset_ver() const
        {
            return static_cast<DataSet::Version>((ptr_[V3.sets_] >> 2) & 0x03);
        }
        DataSet::Version unrdset_ver() const { return has_unrd() ? dataset_ver() : DataSet::EMPTY; }
        DataSet::Version anntset_ver() const { return has_annt() ? dataset_ver() : DataSet::EMPTY; }

        uint16_t    flags() const;
        uint16_t    pa_range() const;
        int64_t     last_seen() const;
        int64_t     seqno() const;
        int64_t     timestamp() const;
        xelt_uuid_t source_id() const;
        uint64_t    conn_id() const;
        uint64_t    trx_id() const;

    private:
        void update_checksum();

        ov::byte_t  local_[MAX_HEADER_SIZE];
        ov::byte_t* ptr_;
        Version     ver_;
        ov::byte_t  size_;
    };
};

static_assert(WriteSetNG::Header::V3.header_ver_ == 1 && WriteSetNG::Header::V3.header_size_ == 2 &&
                  WriteSetNG::Header::V3.sets_ == 3 && WriteSetNG::Header::V3.flags_ == 4 &&
                  WriteSetNG::Header::V3.pa_range_ == 6,
              "header: version, size, sets, flags and pa_range bytes");
static_assert(WriteSetNG::Header::V3.last_seen_ == 8 && WriteSetNG::Header::V3.seqno_ == 8 &&
                  WriteSetNG::Header::V3.timestamp_ == 16 &&
                  WriteSetNG::Header::V3.source_id_ == 24 &&
                  WriteSetNG::Header::V3.conn_id_ == 40 && WriteSetNG::Header::V3.trx_id_ == 48 &&
                  WriteSetNG::Header::V3.crc_ == 56,
              "header: 64-bit fields and the 16-byte UUID");
static_assert(WriteSetNG::Header::V3.crc_ + WriteSetNG::Header::V3_CHECKSUM_SIZE ==
                  WriteSetNG::Header::V3_SIZE,
              "the checksum takes the last 8 header bytes");
static_assert(WriteSetNG::Header::V3.source_id_ + int(sizeof(xelt_uuid_t)) ==
                  WriteSetNG::Header::V3.conn_id_,
              "the source UUID is 16 bytes");
static_assert(WriteSetNG::Header::V3_SIZE <= WriteSetNG::Header::MAX_HEADER_SIZE &&
                  WriteSetNG::Header::MAX_HEADER_SIZE <= 255,
              "the header size is one byte");
static_assert(WriteSetNG::F_COMMIT == XELT_FLAG_COMMIT &&
                  WriteSetNG::F_ROLLBACK == XELT_FLAG_ROLLBACK &&
                  WriteSetNG::F_TOI == XELT_FLAG_ISOLATION &&
                  WriteSetNG::F_PA_UNSAFE == XELT_FLAG_PA_UNSAFE,
              "header flags carry the provider interface's bits unchanged");

// The write set of one local transaction.
class WriteSetOut {
public:
    typedef WriteSetNG::GatherVector GatherVector;

    static constexpr char keys_suffix[] = "_keys";
    static constexpr char data_suffix[] = "_data";
    static constexpr char unrd_suffix[] = "_unrd";
    static constexpr char annt_suffix[] = "_annt";

    class BaseNameCommon {
    public:
        // dir_name must outlive this object.
        BaseNameCommon(const std::string& dir_name, uint64_t id) : dir_name_(dir_name), id_(id) {}
        BaseNameCommon(std::string&&, uint64_t) = delete;
        const std::string& dir_name() const { return dir_name_; }
        uint64_t           id() const { return id_; }

    private:
        const std::string& dir_name_;
        uint64_t           id_;
    };

    // Spill-file base name: "<dir>/0x<id, 8 or more lower-case hex digits><suffix>".
    template <const char* suffix> class BaseNameImpl : public ov::Allocator::BaseName {
    public:
        explicit BaseNameImpl(const BaseNameCommon& data) : data_(data) {}
        void print(std::ostream& os) const override
        {
            char id[24];
            std::snprintf(id, sizeof(id), "%08llx",
                          static_cast<unsigned long long>(data_.id()));
            os << data_.dir_name() << "/0x" << id << suffix;
        }

    private:
        const BaseNameCommon& data_;
    };

    // `reserved` (may be null) is split 1:5:2 between the key, data and unordered sets
    // as their first memory and must outlive the writer; so must dir_name.  The size
    // budget starts at max_size less the sets' and the header's initial sizes.
    WriteSetOut(const std::string& dir_name, uint64_t id, KeySet::Version kver,
                ov::byte_t* reserved, size_t reserved_size, uint16_t flags = 0,
                ov::RecordSet::Version rsv = ov::RecordSet::VER2,
                WriteSetNG::Version ver = WriteSetNG::MAX_VERSION,
                DataSet::Version dver = DataSet::MAX_VERSION,
                DataSet::Version uver = DataSet::MAX_VERSION,
                size_t max_size = WriteSetNG::MAX_SIZE);
    // The directory name is borrowed: a temporary string would dangle.
    WriteSetOut(std::string&& dir_name, uint64_t id, KeySet::Version kver, ov::byte_t* reserved,
                size_t reserved_size, uint16_t flags = 0,
                ov::RecordSet::Version rsv = ov::RecordSet::VER2,
                WriteSetNG::Version ver = WriteSetNG::MAX_VERSION,
                DataSet::Version dver = DataSet::MAX_VERSION,
                DataSet::Version uver = DataSet::MAX_VERSION,
                size_t max_size = WriteSetNG::MAX_SIZE) = delete;
    WriteSetOut(const WriteSetOut&)            = delete;
    WriteSetOut& operator=(const WriteSetOut&) = delete;

    // Each reduces the budget by what it adds and returns that.  Bytes appended with
    // `store` false must stay valid and unchanged until the write set has been sent.
    size_t append_key(const KeyData& kd);
    size_t append_data(const void* ptr, size_t size, bool store);
    size_t append_unordered(const void* ptr, size_t size, bool store);
    size_t append_annotation(const void* ptr, size_t size, bool store);

    void     set_flags(uint16_t flags) { flags_ = flags; }
    uint16_t flags() const { return flags_; }
    // Budget left; negative once exceeded (gather() then refuses).
    ssize_t left() const { return left_; }

    // Appends the header and every non-empty set to out without copying and returns the
    // total size.  EMSGSIZE "Maximum writeset size exceeded by <n>" when over budget.
    // Call once (EPERM afterwards); the pieces must stay untouched until sent.
    size_t gather(const xelt_uuid_t& source, const uint64_t& conn, const uint64_t& trx,
                  GatherVector& out);

    // After gather(), before sending.
    void set_last_seen(const int64_t& last_seen) { header_.set_last_seen(last_seen); }
    // pa_range + 2 (at most 65535) into the header, last_seen 0.
    void set_preordered(ssize_t pa_range);

    const WriteSetNG::Header& header() const { return header_; }
    const KeySetOut&          keyset() const { return keys_; }
    const DataSetOut&         dataset() const { return data_; }
    const DataSetOut&         unrdset() const { return unrd_; }
    const DataSetOut*         anntset() const { return annt_.get(); }

private:
    WriteSetNG::Header          header_;
    BaseNameCommon              base_name_;
    BaseNameImpl<keys_suffix>   kbn_;
    KeySetOut                   keys_;
    BaseNameImpl<data_suffix>   dbn_;
    DataSetOut                  data_;
    BaseNameImpl<unrd_suffix>   ubn_;
    DataSetOut                  unrd_;
    BaseNameImpl<annt_suffix>   abn_;
    std::unique_ptr<DataSetOut> annt_;
    ssize_t                     left_;
    uint16_t                    flags_;
    bool                        gathered_;
};

// A received write set.
class WriteSetIn {
public:
    typedef ov::Vector<ov_buf, 8> GatherVector;

    // Payloads of this size or more are checked in a thread of their own.
    static constexpr ssize_t SIZE_THRESHOLD = 4194304;

    WriteSetIn();
    // read_buf(buf, st, start).
    explicit WriteSetIn(const ov_buf& buf, ssize_t st = SIZE_THRESHOLD,
                        ov::ThreadStarter start = ::pthread_create);
    // Joins a payload check still running.
    ~WriteSetIn();
    WriteSetIn(const WriteSetIn&)            = delete;
    WriteSetIn& operator=(const WriteSetIn&) = delete;

    // Adopts the header (Header::read_buf), takes buf.size as the write set's size and
    // runs init(st, start).  buf (not owned) must outlive the reader.
    void read_buf(const ov_buf& buf, ssize_t st = SIZE_THRESHOLD,
                  ov::ThreadStarter start = ::pthread_create);
    // Binds the key set; with st <= 0 parses the other announced sets without checking
    // them; below st checks the payload now (EINVAL "Writeset checksum failed"), from
    // st on in a thread started through `start` (in this thread when that fails).  An
    // announced set that is not there is refused (EPROTO).
    void init(ssize_t st, ov::ThreadStarter start = ::pthread_create);
    // The payload check: logs what fails at ERROR and records the verdict.
    void checksum();
    static void* checksum_thread(void* arg);
    // Joins a running check; EINVAL "Writeset checksum failed" unless it passed.  Call
    // before using the data, unordered or annotation sets.
    void verify_checksum();

    // With both flags the whole buffer; otherwise a header copy (Header::copy) and the
    // included sets, then the annotation set when there is one.  Returns the total.
    // Waits for a running payload check first.
    size_t gather(GatherVector& out, bool include_keys, bool include_unrd);

    // The annotation records, control characters escaped (a peer's bytes reach logs).
    void write_annotation(std::ostream& os) const;
    bool annotated() const { return annt_ != nullptr; }

    // pa_range is limited to 0 .. 65535.
    void set_seqno(const int64_t& seqno, int64_t pa_range);

    WriteSetNG::Version       version() const { return header_.version(); }
    const WriteSetNG::Header& header() const { return header_; }
    ssize_t                   size() const { return size_; }
    uint16_t                  flags() const { return header_.flags(); }
    uint16_t                  pa_range() const { return header_.pa_range(); }
    int64_t                   last_seen() const { return header_.last_seen(); }
    int64_t                   seqno() const { return header_.seqno(); }
    int64_t                   timestamp() const { return header_.timestamp(); }
    xelt_uuid_t               source_id() const { return header_.source_id(); }
    uint64_t                  conn_id() const { return header_.conn_id(); }
    uint64_t                  trx_id() const { return header_.trx_id(); }
    const KeySetIn&           keyset() const { return keys_; }
    const DataSetIn&          dataset() const { return data_; }
    const DataSetIn&          unrdset() const { return unrd_; }
    const DataSetIn*          anntset() const { return annt_.get(); }

private:
    // Binds the data, unordered and annotation sets; checks their payload with verify.
    void parse_sets(bool verify);
    void join_check();

    WriteSetNG::Header         header_;
    ssize_t                    size_;
    KeySetIn                   keys_;
    DataSetIn                  data_;
    DataSetIn                  unrd_;
    std::unique_ptr<DataSetIn> annt_;
    pthread_t                  check_thr_id_;
    bool                       check_thr_;
    bool                       check_;
};

} // namespace orvane

#endif // ORVANE_WRITE_SET_NG_HPP
