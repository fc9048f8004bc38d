// Test helper: the pieces of cache state the stores borrow (the seqno index and the
// locked seqno) and the few index moves of the cache that store tests need, done the way
// the cache does them.
//
// A harness owns its index; buffers entered in it belong to the stores.  Not shared
// between threads.
#ifndef TROVEL_TESTS_STORE_HARNESS_HPP
#define TROVEL_TESTS_STORE_HARNESS_HPP

#include "trovel_bufhead.hpp"
#include "trovel_memops.hpp"

// Shared with the utility library's tests.
#include "temp_dir.hpp"

#include <sys/stat.h>

#include <string>

namespace trovel_testing {

using trovel::BufferHeader;
using trovel::seqno_t;

struct Harness {
    trovel::seqno2ptr_t index{trovel::SEQNO_NONE};
    seqno_t             locked = trovel::SEQNO_MAX;

    // Enters an allocated buffer in the index, as certification's assignment does.
    void assign(void* ptr, seqno_t seqno_g, seqno_t seqno_d = trovel::SEQNO_ILL)
    {
        index.insert(seqno_g, ptr);
        BufferHeader* const bh = trovel::ptr2BH(ptr);
        bh->seqno_g = seqno_g;
        bh->seqno_d = seqno_d;
    }
};

// The owner lets a memory or ring buffer go, as the cache's release does.
inline void release(void* ptr)
{
    BufferHeader* const bh = trovel::ptr2BH(ptr);
    trovel::BH_release(bh);
    bh->ctx->free(bh);
}

inline bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline off_t file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace trovel_testing

#endif // TROVEL_TESTS_STORE_HARNESS_HPP
