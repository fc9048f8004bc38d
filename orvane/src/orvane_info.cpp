/*
 * Turns a group configuration action into the membership view given to the server, and copies such
 * views. Creation checks the member count against the action's size, allocates one zeroed block,
 * fills the fixed fields, then walks the packed member records with a bounded cursor that throws
 * when a record does not fit. Creating and copying size the block with the same function, so they
 * agree on its extent.
 */
#include "orvane_info.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ov_exception.hpp"
#include "ov_uuid.hpp"

// A negative count is sized like zero.
size_t orvane_view_info_size(long const memb_num)
{
    return sizeof(xelt_view_info_t) + size_t(memb_num > 0 ? memb_num : 0) *
                                          sizeof(xelt_member_info_t);
}

namespace {

// Reads the member records of an action, never past `left` bytes.
class RecordReader {
public:
    RecordReader(const char* p, size_t left) : p_(p), left_(left) {}

    // Returns a pointer into the action itself, not a copy, and moves past the terminator: a
    // two-character text at the front of 10 remaining bytes leaves 7.
    const char* text()
    {
        const void* const nul = std::memchr(p_, '\0', left_);
        if (nul == nullptr) short_record();
        const char* const ret = p_;
        skip(size_t(static_cast<const char*>(nul) - p_) + 1);
        return ret;
    }

    void skip(size_t n)
    {
        // Checked before the subtraction, since left_ is unsigned and would wrap to a huge bound.
        if (n > left_) short_record();
        p_ += n;
        left_ -= n;
    }

private:
    [[noreturn]] static void short_record()
    {
        ov_throw_error(EINVAL) << "member record runs past the configuration action";
        throw; // not reached: the statement above throws
    }

    const char* p_;
    size_t      left_;
};

void copy_cut(char* const dst, size_t const dst_size, const char* const src)
{
    // strncpy writes no terminator when src fills the space, hence the explicit one in the last
    // byte.
    std::strncpy(dst, src, dst_size - 1);
    dst[dst_size - 1] = '\0';
}

} // namespace

xelt_view_info_t* orvane_view_info_create(const vexa_act_conf* const conf,
                                          bool const st_required, size_t const conf_size)
{
    long const memb_num = conf != nullptr ? conf->memb_num : 0;
    if (memb_num < 0) ov_throw_error(EINVAL) << "negative member count " << memb_num;
    // Every member record takes at least three terminated texts and a seqno: a count
    // the action cannot hold is refused before anything is sized by it.
    size_t const head = offsetof(vexa_act_conf, data);
    // Three terminators and an 8-byte seqno make 11 bytes, so 30 bytes of records allow 30 / 11 =
    // 2 members and a count of 3 is refused.
    if (conf != nullptr && conf_size != size_t(-1) &&
        size_t(memb_num) > (conf_size > head ? conf_size - head : 0) / (3 + sizeof(int64_t))) {
        ov_throw_error(EINVAL) << "member count " << memb_num
                               << " exceeds the configuration action of " << conf_size
                               << " bytes";
    }

    size_t const size = orvane_view_info_size(memb_num);
    xelt_view_info_t* const ret = static_cast<xelt_view_info_t*>(std::malloc(size));
    if (ret == nullptr) return nullptr;
    std::memset(ret, 0, size);

    if (conf == nullptr) {
        ret->state_id.uuid  = XELT_UUID_UNDEFINED;
        ret->state_id.seqno = 0;
        ret->view           = -1;
        ret->status         = XELT_VIEW_NON_PRIMARY;
        ret->state_gap      = false;
        ret->my_idx         = -1;
        ret->memb_num       = 0;
        ret->proto_ver      = -1;
        return ret;
    }

    std::memcpy(ret->state_id.uuid.data, conf->uuid.data, sizeof(ret->state_id.uuid.data));
    ret->state_id.seqno = conf->seqno;
    ret->view           = conf->conf_id;
    ret->status         = conf->conf_id != -1 ? XELT_VIEW_PRIMARY : XELT_VIEW_NON_PRIMARY;
    ret->state_gap      = st_required;
    ret->my_idx         = int(conf->my_idx);
    ret->memb_num       = int(memb_num);
    ret->proto_ver      = conf->appl_proto_ver;

    // The records start at `data`, inside the fixed part's padding.  Without a bound
    // the texts are trusted to be terminated.
    RecordReader r(conf->data, conf_size == size_t(-1) ? size_t(-1) >> 1
                               : conf_size > head  ? conf_size - head
                                                   : 0);
    // The block is still owned here, so a malformed id or a short record must free it before the
    // exception goes on.
    try {
        for (long i = 0; i < memb_num; ++i) {
            xelt_member_info_t& m  = ret->members[i];
            ov_uuid_t           u;
            ov_uuid_from_string(r.text(), u);
            std::memcpy(m.id.data, u.data, sizeof(m.id.data));
            copy_cut(m.name, sizeof(m.name), r.text());
            copy_cut(m.incoming, sizeof(m.incoming), r.text());
            // The record's seqno is not put in the view, but must be stepped over to reach the
            // next member's id.
            r.skip(sizeof(int64_t));
        }
    } catch (...) {
        std::free(ret);
        throw;
    }
    return ret;
}

// vi must span the full computed size, spare record included, as blocks from
// orvane_view_info_create do.
xelt_view_info_t* orvane_view_info_copy(const xelt_view_info_t* const vi)
{
    size_t const size = orvane_view_info_size(vi->memb_num);
    xelt_view_info_t* const ret = static_cast<xelt_view_info_t*>(std::malloc(size));
    if (ret != nullptr) std::memcpy(ret, vi, size);
    return ret;
}
