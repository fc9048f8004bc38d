// ov::Barrier: a POSIX barrier for a fixed number of threads (the start rendezvous of
// a connect and the thread it starts).  Owns the barrier; not copyable.
// Thread safety: wait() is safe for concurrent use by the counted threads; destruction
// must wait until every one of them has passed.
#ifndef OV_BARRIER_HPP
#define OV_BARRIER_HPP

#include <pthread.h>

namespace ov {

class Barrier {
public:
    // Throws ov::Exception "Barrier init failed" (e.g. EINVAL for a count of 0).
    explicit Barrier(unsigned count);
    // A failure is only a WARN line.
    ~Barrier();

    Barrier(const Barrier&)            = delete;
    Barrier& operator=(const Barrier&) = delete;

    // Returns once `count` threads have called it; throws ov::Exception
    // "Barrier wait failed" when the system refuses.
    void wait();

private:
    pthread_barrier_t barrier_;
};

} // namespace ov

#endif // OV_BARRIER_HPP
