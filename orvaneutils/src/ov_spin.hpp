// ov::cpu_relax() and ov::poll_for(): a short bounded poll before a thread sleeps on a
// condition.  On this kind of machine waking a sleeping thread costs tens of
// microseconds, more than the work of many hand-offs; a waiter that expects its event
// soon polls a flag for a while first, and the one who sets the flag skips the wake-up
// while it polls.  The poll gives the CPU up every few rounds, so that a loaded machine
// runs the thread it waits for instead.
// Thread safety: stateless; done() is called by the polling thread only.
#ifndef OV_SPIN_HPP
#define OV_SPIN_HPP

#include <sched.h>

namespace ov {

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Calls done() up to `rounds` times, with a CPU pause between calls and sched_yield()
// in place of every `yield_every`-th pause (0: never); true as soon as done() is.
template <typename Done>
[[nodiscard]] bool poll_for(Done done, int rounds, int yield_every)
{
    for (int i = 0; i < rounds; ++i) {
        if (done()) return true;
        if (yield_every > 0 && i % yield_every == yield_every - 1) {
            sched_yield();
        }
        else {
            cpu_relax();
        }
    }
    return done();
}

} // namespace ov

#endif // OV_SPIN_HPP
