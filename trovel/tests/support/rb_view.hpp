// Test helper: white-box view of a ring buffer's positions, relative to the start of its
// buffer area.  Reads the ring's private state; use it only while no other thread
// touches that ring.
#ifndef TROVEL_TESTS_RB_VIEW_HPP
#define TROVEL_TESTS_RB_VIEW_HPP

#include "trovel_bufhead.hpp"
#include "trovel_rb_store.hpp"

#include <cstdint>
#include <string>

namespace trovel {

class RingBufferInspector {
public:
    explicit RingBufferInspector(const RingBuffer& rb) : rb_(rb) {}
    long        first() const { return rb_.first_ - rb_.start_; }
    long        next() const { return rb_.next_ - rb_.start_; }
    size_t      trail() const { return rb_.size_trail_; }
    size_t      free() const { return rb_.size_free_; }
    size_t      used() const { return rb_.size_used_; }
    const void* start() const { return rb_.start_; }
    long        offset(const void* payload) const
    {
        return reinterpret_cast<const uint8_t*>(ptr2BH(payload)) - rb_.start_;
    }
    std::string preamble() const { return std::string(rb_.preamble_); }

private:
    const RingBuffer& rb_;
};

} // namespace trovel

#endif
