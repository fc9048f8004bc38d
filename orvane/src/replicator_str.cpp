/*
 * Builds and reads the request a joining node sends for a state transfer. On the sending side
 * make_state_request picks the form from the protocol version and, for version 1, lays both parts
 * out in one malloc'ed buffer. On the receiving side the two-argument StateRequest_v1 constructor
 * checks the length fields against the total once, and the accessors then recompute offsets from
 * those fields without further checks. get_ist_request finally turns the incremental text into an
 * IST_request through operator>>, the inverse of operator<<.
 */
#include "replicator_str.hpp"

#include "ov_exception.hpp"
#include "ov_uuid.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

namespace orvane {

const char* const StateRequest_v1::MAGIC = "STRv1";

static_assert(StateRequest_v1::MAGIC_SIZE + 1 == StateRequest_v1::SST_LEN_OFF,
              "a NUL ends the magic");
// 6 + 4 = 10 is where the snapshot bytes start, and 10 + 4 = 14 is the size of a request with both
// parts empty.
static_assert(StateRequest_v1::SST_LEN_OFF + 4 == StateRequest_v1::SST_OFF &&
                  StateRequest_v1::SST_OFF + 4 == StateRequest_v1::MIN_SIZE,
              "two 32-bit lengths around the snapshot part");
// The stream operators below copy raw bytes between the two UUID types.
static_assert(sizeof(xelt_uuid_t) == sizeof(ov_uuid_t), "one UUID layout");

StateRequest_v1::StateRequest_v1(const void* const sst_req, int64_t const sst_req_len,
                                 const void* const ist_req, int64_t const ist_req_len)
    : len_(0), req_(nullptr), own_(false)
{
    // The lengths are checked before anything is sized from them, so that a huge or
    // negative length cannot wrap the total.
    if (sst_req_len < 0 || sst_req_len > MAX_PART_SIZE) {
        ov_throw_error(EMSGSIZE) << "SST request length (" << sst_req_len
                                 << ") unrepresentable";
    }
    if (ist_req_len < 0 || ist_req_len > MAX_PART_SIZE) {
        ov_throw_error(EMSGSIZE) << "IST request length (" << ist_req_len
                                 << ") unrepresentable";
    }
    int64_t const total = int64_t(MIN_SIZE) + sst_req_len + ist_req_len;
    char* const   buf   = static_cast<char*>(std::malloc(size_t(total)));
    if (buf == nullptr) ov_throw_error(ENOMEM) << "Could not allocate state request v1";

    char* p = buf;
    std::memcpy(p, MAGIC, MAGIC_SIZE + 1);
    p += MAGIC_SIZE + 1;
    uint32_t const s = uint32_t(sst_req_len);
    std::memcpy(p, &s, sizeof(s));
    p += sizeof(s);
    // The guard lets a caller pass a null pointer with length 0, which memcpy does not permit.
    if (s > 0) std::memcpy(p, sst_req, s);
    p += s;
    uint32_t const i = uint32_t(ist_req_len);
    std::memcpy(p, &i, sizeof(i));
    p += sizeof(i);
    if (i > 0) std::memcpy(p, ist_req, i);

    len_ = total;
    req_ = buf;
    // Tells the destructor to free the buffer; the reading constructor leaves this false because
    // the bytes belong to its caller.
    own_ = true;
}

StateRequest_v1::StateRequest_v1(const void* const str, int64_t const str_len)
    : len_(str_len), req_(static_cast<const char*>(str)), own_(false)
{
    uint64_t const L = uint64_t(len_);
    if (L < MIN_SIZE) {
        ov_throw_error(EINVAL) << "State transfer request is too short: " << len_
                               << ", must be at least: " << MIN_SIZE;
    }
    if (std::strncmp(req_, MAGIC, MAGIC_SIZE) != 0) {
        ov_throw_error(EINVAL) << "Wrong magic signature in state request v1.";
    }
    // At least 14 bytes are present by now, so the field at offsets 6 to 9 can be read.
    uint64_t const S = len_at(SST_LEN_OFF);
    // This must precede the read of I, whose four bytes start at 10 + S and end within 14 + S. The
    // 64-bit sum cannot wrap even for the largest 32-bit S.
    if (L < MIN_SIZE + S) {
        ov_throw_error(EINVAL) << "Malformed state request v1: sst length: " << S
                               << ", total length: " << len_;
    }
    uint64_t const I = len_at(SST_OFF + S);
    // The match is exact, so surplus bytes are refused as well as missing ones: with S = 3 and I =
    // 10 only a length of 27 passes.
    if (L != MIN_SIZE + S + I) {
        ov_throw_error(EINVAL) << "Malformed state request v1: parsed field length "
                               << (MIN_SIZE + S + I)
                               << " is not equal to total request length " << len_;
    }
}

StateRequest_v1::~StateRequest_v1()
{
    if (own_) std::free(const_cast<char*>(req_));
}

uint32_t StateRequest_v1::len_at(size_t const offset) const
{
    uint32_t v;
    // The field after the snapshot can lie at an odd offset, such as 13, so it is copied out
    // rather than read through an integer pointer.
    std::memcpy(&v, req_ + offset, sizeof(v));
    return v;
}

int64_t StateRequest_v1::sst_len() const { return len_at(SST_LEN_OFF); }

const void* StateRequest_v1::sst_req() const
{
    return sst_len() > 0 ? req_ + SST_OFF : nullptr;
}

int64_t StateRequest_v1::ist_len() const { return len_at(SST_OFF + size_t(sst_len())); }

const void* StateRequest_v1::ist_req() const
{
    return ist_len() > 0 ? req_ + MIN_SIZE + sst_len() : nullptr;
}

bool is_state_request_v1(const void* const req, int64_t const len)
{
    // The length test comes first so that the comparison does not read past a short request.
    return len > int64_t(StateRequest_v1::MAGIC_SIZE) &&
           std::strncmp(static_cast<const char*>(req), StateRequest_v1::MAGIC,
                        StateRequest_v1::MAGIC_SIZE) == 0;
}

int state_request_form(int const str_proto_ver)
{
    switch (str_proto_ver) {
    case 0: return 0;
    case 1:
    case 2: return 1;
    default: return -1;
    }
}

std::unique_ptr<StateRequest> make_state_request(int const str_proto_ver, const void* const sst_req,
                                                 int64_t const sst_len, const std::string& ist_text)
{
    switch (state_request_form(str_proto_ver)) {
    case 0: return std::unique_ptr<StateRequest>(new StateRequest_v0(sst_req, sst_len));
    case 1:
        // The extra 1 carries the terminating NUL, so 40 characters travel as 41 bytes. Empty text
        // is sent as length 0, not as a lone NUL, and ist_req() then returns null.
        return std::unique_ptr<StateRequest>(new StateRequest_v1(
            sst_req, sst_len, ist_text.c_str(), ist_text.empty() ? 0 : int64_t(ist_text.size() + 1)));
    default: ov_throw_fatal << "Unsupported STR protocol: " << str_proto_ver;
    }
    return nullptr; // not reached
}

std::ostream& operator<<(std::ostream& os, const IST_request& istr)
{
    ov_uuid_t u;
    std::memcpy(u.data, istr.uuid_.data, sizeof(u.data));
    return os << u << ':' << istr.last_applied_ << '-' << istr.group_seqno_ << '|'
              << istr.peer_;
}

std::istream& operator>>(std::istream& is, IST_request& istr)
{
    ov_uuid_t u;
    is >> u;
    std::memcpy(istr.uuid_.data, u.data, sizeof(u.data));
    char c;
    // From "5-9|peer" the number stops at '-', c swallows it, 9 is read, c swallows '|' and the
    // rest up to white space becomes the peer.
    return is >> c >> istr.last_applied_ >> c >> istr.group_seqno_ >> c >> istr.peer_;
}

void get_ist_request(const StateRequest* const str, IST_request* const istr)
{
    // The length counts the NUL behind the text; it is not part of the peer address.
    const char* const  p = static_cast<const char*>(str->ist_req());
    // The search for the NUL is bounded by the part's length, so a part that arrives without one
    // is still read only to its end.
    std::string const  text(p != nullptr ? p : "", p != nullptr ? ::strnlen(p, size_t(str->ist_len())) : 0);
    std::istringstream is(text);
    is >> *istr;
}

} // namespace orvane
