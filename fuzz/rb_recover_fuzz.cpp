// Recovery of the ring-buffer file from arbitrary bytes: the input is the buffer area of
// a small ring (its first two bytes choose the preamble's version and tail offset), the
// cache recovers it, and the recovered ring must then hold a consistent index and keep
// allocating and reclaiming within its file.

#include "trovel_rb_store.hpp"

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_log.h"
#include "ov_uuid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t RING = 4096;
constexpr size_t AREA = 1280;

void quiet(int, const char*) {}

const std::string& file_name()
{
    static const std::string name = [] {
        const char* const dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/rb_recover_fuzz." + std::to_string(::getpid());
    }();
    static const bool cleanup = (std::atexit([] { ::unlink(file_name().c_str()); }), true);
    (void)cleanup;
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ov_conf_set_log_callback(quiet);
    if (size < 2) return 0;

    static const int versions[] = {0, 1, 2, 17};
    int const        version = versions[data[0] & 3];
    long const       offset  = (data[1] == 0xff) ? -1 : static_cast<long>(AREA + data[1] * 16);

    ov::UUID const     uuid(nullptr, 0);
    std::ostringstream pre;
    pre << "Version: " << version << "\nGID: " << uuid << "\noffset: " << offset << "\n\n";
    std::string const text = pre.str();

    std::vector<uint8_t> file(RING + 1320, 0);
    std::memcpy(file.data(), text.data(), text.size());
    size_t const area = std::min(size - 2, RING + 40);
    std::memcpy(file.data() + AREA, data + 2, area);

    int const fd = ::open(file_name().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
    ::close(fd);

    trovel::seqno2ptr_t index(trovel::SEQNO_NONE);
    trovel::seqno_t     locked = trovel::SEQNO_MAX;
    ov::UUID            gid;
    {
        trovel::RingBuffer rb(file_name(), RING, index, gid, 0, true, locked);

        // Every kept seqno is a buffer of this store that carries it.
        for (trovel::seqno_t s = index.index_begin(); s < index.index_end(); ++s) {
            const void* const p = index[s];
            if (p == nullptr) std::abort(); // the run is gapless
            // A version-0 file may leave a recovered header unaligned: read it by copy.
            trovel::BufferHeader bh;
            std::memcpy(&bh, trovel::ptr2BH(p), sizeof(bh));
            if (bh.seqno_g != s || bh.store != trovel::BUFFER_IN_RB || !trovel::BH_is_released(&bh)) {
                std::abort();
            }
        }

        // The recovered positions must let the ring go on.
        for (int i = 0; i < 64; ++i) {
            void* const p = rb.malloc(static_cast<trovel::MemOps::size_type>(48 + (i % 7) * 200));
            if (p == nullptr) continue;
            trovel::BufferHeader* const bh = trovel::ptr2BH(p);
            std::memset(p, 0x5a, bh->size - sizeof(*bh));
            trovel::BH_release(bh);
            rb.free(bh);
        }
    }
    ov_conf_set_log_callback(nullptr);
    return 0;
}
