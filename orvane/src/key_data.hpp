// orvane::KeyData: one key as the provider's append-key entry hands it over, an ordered
// list of parts with a key type and the write-set protocol version of the transaction.
//
// A plain view: the part array and the part bytes belong to the caller.  `copy` tells
// the key-set writer that they do not outlive the call, so whatever it remembers of
// them for later comparisons must be copied.  Plain value type: externally synchronized.
#ifndef ORVANE_KEY_DATA_HPP
#define ORVANE_KEY_DATA_HPP

#include <cstdint>

#include "xelt.h"

namespace orvane {

struct KeyData {
    KeyData(int const proto_version, const xelt_buf_t* const key_parts, int64_t const n_parts,
            xelt_key_type_t const key_type, bool const copy_parts)
        : parts(key_parts), parts_num(n_parts), proto_ver(proto_version), type(key_type),
          copy(copy_parts)
    {}

    const xelt_buf_t* parts;     // parts_num entries
    int64_t           parts_num; // may be 0: a key without parts adds nothing
    int               proto_ver; // write-set version of the transaction
    xelt_key_type_t   type;
    bool              copy;      // part bytes do not outlive the call
};

} // namespace orvane

#endif // ORVANE_KEY_DATA_HPP
