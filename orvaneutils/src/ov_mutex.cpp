/*
 * Puts POSIX mutexes and a callback-driven one behind small lock and unlock calls that differ in
 * how they report failure. Mutex returns the POSIX code, RecursiveMutex throws, and MutexWithPFS
 * passes its operations to the callback it took at construction, which gets the address of value_
 * and keeps its handle there.
 */
#include "ov_mutex.hpp"

#include <cerrno>

#include "ov_exception.hpp"

namespace ov {

int init_spinning_mutex(pthread_mutex_t* const m)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return pthread_mutex_init(m, nullptr);
    int const err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0
                        ? pthread_mutex_init(m, &attr)
                        : pthread_mutex_init(m, nullptr);
    // The attributes are read only while the mutex is initialised, so destroying them here does
    // not touch it.
    pthread_mutexattr_destroy(&attr);
    return err;
}

Mutex::Mutex() { pthread_mutex_init(&value_, nullptr); }

// A destructor is noexcept by default; without noexcept(false) the throw below would end the
// process.
Mutex::~Mutex() noexcept(false)
{
    int const err = pthread_mutex_destroy(&value_);
    if (err != 0) ov_throw_error(err) << "ov_mutex_destroy()";
}

int Mutex::lock() { return pthread_mutex_lock(&value_); }

int Mutex::unlock() { return pthread_mutex_unlock(&value_); }

MutexWithPFS::MutexWithPFS(xelt_pfs_instr_tag_t tag)
    : value_(nullptr), m_tag_(tag), cb_(pfs_instr_callback_required())
{
    call(XELT_PFS_INSTR_OPS_INIT);
}

MutexWithPFS::~MutexWithPFS() { call(XELT_PFS_INSTR_OPS_DESTROY); }

void MutexWithPFS::lock() const { call(XELT_PFS_INSTR_OPS_LOCK); }

void MutexWithPFS::unlock() const { call(XELT_PFS_INSTR_OPS_UNLOCK); }

void MutexWithPFS::call(xelt_pfs_instr_ops_t op) const
{
    cb_(XELT_PFS_INSTR_TYPE_MUTEX, op, m_tag_, slot(), nullptr, nullptr);
}

RecursiveMutex::RecursiveMutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

RecursiveMutex::~RecursiveMutex() { pthread_mutex_destroy(&mutex_); }

void RecursiveMutex::lock()
{
    if (pthread_mutex_lock(&mutex_) != 0) ov_throw_fatal;
}

void RecursiveMutex::unlock()
{
    if (pthread_mutex_unlock(&mutex_) != 0) ov_throw_fatal;
}

bool RecursiveMutex::try_lock()
{
    const int err = pthread_mutex_trylock(&mutex_);
    // Only EBUSY means another thread holds it; other errors, such as EAGAIN at the recursion
    // limit, are fatal.
    if (err == EBUSY) return false;
    if (err != 0) ov_throw_fatal;
    return true;
}

} // namespace ov
