// State-transfer requests: the two wire forms a joiner sends to its donor, and the text
// of the incremental part that tells the donor where the joiner's history ends and
// where it listens for the incremental transfer.
//
//   version 1:  "STRv1" NUL | S (u32) | snapshot part (S) | I (u32) | incremental part (I)
//   version 0:  the server's snapshot request as it is, no incremental part
//
// Request objects are plain values owned by their creator; a reader object only points
// at the received bytes, which the caller keeps alive.  No shared state: externally
// synchronized.
#ifndef ORVANE_REPLICATOR_STR_HPP
#define ORVANE_REPLICATOR_STR_HPP

#include "xelt.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace orvane {

// A request as it travels, with its snapshot and incremental parts.
class StateRequest {
public:
    virtual const void* req() const     = 0;
    virtual int64_t     len() const     = 0;
    virtual const void* sst_req() const = 0;
    virtual int64_t     sst_len() const = 0;
    virtual const void* ist_req() const = 0;
    virtual int64_t     ist_len() const = 0;
    virtual ~StateRequest() {}
};

// The whole request is the snapshot part.  Never owns the bytes.
class StateRequest_v0 : public StateRequest {
public:
    StateRequest_v0(const void* req, int64_t len) : req_(req), len_(len) {}

    const void* req() const override { return req_; }
    int64_t     len() const override { return len_; }
    const void* sst_req() const override { return req_; }
    int64_t     sst_len() const override { return len_; }
    const void* ist_req() const override { return nullptr; }
    int64_t     ist_len() const override { return 0; }

private:
    const void* req_;
    int64_t     len_;
};

class StateRequest_v1 : public StateRequest {
public:
    static const char* const MAGIC; // "STRv1"
    static constexpr size_t  MAGIC_SIZE    = 5;
    static constexpr size_t  SST_LEN_OFF   = 6;
    static constexpr size_t  SST_OFF       = 10;
    static constexpr size_t  MIN_SIZE      = 14;
    static constexpr int64_t MAX_PART_SIZE = 2147483647;

    // Builds a request in a buffer of its own.  Throws ov::Exception: EMSGSIZE "SST
    // request length (<S>) unrepresentable" / "IST request length (<I>)
    // unrepresentable" for a part above MAX_PART_SIZE (or negative), ENOMEM "Could not
    // allocate state request v1".  A part of length 0 is not read.
    StateRequest_v1(const void* sst_req, int64_t sst_req_len, const void* ist_req,
                    int64_t ist_req_len);
    // Reads a received request in place (the bytes must outlive the object).  Throws
    // ov::Exception EINVAL for a request that is too short, has the wrong magic, or
    // whose part lengths do not add up to `len`.
    StateRequest_v1(const void* str, int64_t str_len);
    ~StateRequest_v1() override;

    StateRequest_v1(const StateRequest_v1&)            = delete;
    StateRequest_v1& operator=(const StateRequest_v1&) = delete;

    const void* req() const override { return req_; }
    int64_t     len() const override { return len_; }
    const void* sst_req() const override;
    int64_t     sst_len() const override;
    const void* ist_req() const override;
    int64_t     ist_len() const override;

private:
    uint32_t len_at(size_t offset) const;

    int64_t     len_;
    const char* req_;
    bool        own_;
};

// True when a received request is read in the version 1 form: longer than the magic
// and beginning with it.  Anything else is a version 0 request.
bool is_state_request_v1(const void* req, int64_t len);

// The form a joiner builds for a state-transfer request protocol version: 0 builds a
// version 0 request, 1 and 2 a version 1 request; -1 for anything else.
int state_request_form(int str_proto_ver);

// The request a joiner sends at state-transfer request protocol `str_proto_ver`: 0 is a
// version 0 request over `sst_req` (not copied: the caller keeps the bytes alive); 1 and
// 2 a version 1 request with `ist_text` and its NUL as the incremental part (an empty
// part when the text is empty).  Any other version is a fatal ov::Exception
// "Unsupported STR protocol: <n>".
std::unique_ptr<StateRequest> make_state_request(int str_proto_ver, const void* sst_req,
                                                 int64_t sst_len, const std::string& ist_text);

// The decoded incremental part.
struct IST_request {
    IST_request() : peer_(), uuid_(), last_applied_(0), group_seqno_(0) {}

    std::string  peer_;
    xelt_uuid_t  uuid_;
    xelt_seqno_t last_applied_;
    xelt_seqno_t group_seqno_;
};

// "<uuid>:<last_applied>-<group_seqno>|<peer>", without the NUL that the request
// carries after it.
std::ostream& operator<<(std::ostream& os, const IST_request& istr);
// Reads the text back.  A malformed UUID throws ov::UUIDScanException; a number that
// does not read leaves it 0, fails the stream and leaves later fields at their
// defaults.  Separators are skipped, not compared.
std::istream& operator>>(std::istream& is, IST_request& istr);

// Reads the incremental part of `str` into `istr`.
void get_ist_request(const StateRequest* str, IST_request* istr);

} // namespace orvane

#endif // ORVANE_REPLICATOR_STR_HPP
