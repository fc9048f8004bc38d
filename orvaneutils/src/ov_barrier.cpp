/*
 * Turns the error numbers returned by the pthread barrier calls into exceptions, except in the
 * destructor, which must not throw and so only logs.
 */
#include "ov_barrier.hpp"

#include <cstring>

#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace ov {

Barrier::Barrier(unsigned count)
{
    int const err = pthread_barrier_init(&barrier_, nullptr, count);
    if (err != 0) ov_throw_error(err) << "Barrier init failed";
}

Barrier::~Barrier()
{
    int const err = pthread_barrier_destroy(&barrier_);
    if (err != 0) {
        log_warn << "Barrier destroy failed: " << ::strerror(err);
    }
}

void Barrier::wait()
{
    int const err = pthread_barrier_wait(&barrier_);
    // The serial value is a success: each round hands it to one released thread, and the others
    // get 0.
    if (err != 0 && err != PTHREAD_BARRIER_SERIAL_THREAD)
        ov_throw_error(err) << "Barrier wait failed";
}

} // namespace ov
