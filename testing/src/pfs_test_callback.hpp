// Test helper: a POSIX-backed instrumentation callback standing in for the server's,
// and a recorder that sees every call of it.
//
// Loading this library installs pfs_test_callback process-wide, so every test can build
// instrumented mutexes, conditions and threads.  The callback creates real POSIX
// objects (heap-allocated, owned through the handle slot from INIT to DESTROY) and is
// safe for concurrent use.  A PfsRecorder records the calls made while it is alive;
// only one may be alive at a time; its methods are safe for concurrent use.
#ifndef ORV_TESTING_PFS_TEST_CALLBACK_HPP
#define ORV_TESTING_PFS_TEST_CALLBACK_HPP

#include <chrono>
#include <ctime>
#include <functional>
#include <vector>

#include "xelt.h"

namespace orv_testing {

// MUTEX and CONDVAR: INIT, DESTROY, LOCK, UNLOCK, WAIT (timed with a deadline),
// SIGNAL, BROADCAST on POSIX objects; THREAD INIT and DESTROY do nothing.  Aborts the
// test process when the system refuses an operation or the call is malformed.
void pfs_test_callback(xelt_pfs_instr_type_t type, xelt_pfs_instr_ops_t op,
                       xelt_pfs_instr_tag_t tag, void** value, void** mutex_value,
                       const void* deadline);

// Installs pfs_test_callback (again, after a test replaced it).
void install_pfs_test_callback();

// One call as the callback received it.
struct PfsCall {
    xelt_pfs_instr_type_t type;
    xelt_pfs_instr_ops_t  op;
    xelt_pfs_instr_tag_t  tag;
    void**                value;       // the object's handle slot
    void**                mutex_value; // the allied mutex's handle slot
    bool                  has_deadline;
    timespec              deadline;    // valid when has_deadline
};

class PfsRecorder {
public:
    using Predicate = std::function<bool(const std::vector<PfsCall>&)>;

    PfsRecorder();
    ~PfsRecorder();
    PfsRecorder(const PfsRecorder&)            = delete;
    PfsRecorder& operator=(const PfsRecorder&) = delete;

    // Calls in the order they arrived (a WAIT is recorded when it starts).
    std::vector<PfsCall> calls() const;
    void                 clear();
    // Waits until pred holds for the calls recorded so far; false after the timeout.
    bool wait_for(const Predicate& pred, std::chrono::milliseconds timeout) const;
};

} // namespace orv_testing

#endif
