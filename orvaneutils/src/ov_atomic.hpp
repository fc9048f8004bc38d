// ov::Atomic<T>: an integer changed only by atomic operations (reference counts and
// statistics).  Every operation is sequentially consistent; the ones that change the
// value return the new value.  Safe for concurrent use; not copyable.
#ifndef OV_ATOMIC_HPP
#define OV_ATOMIC_HPP

#include <atomic>
#include <type_traits>

namespace ov {

template <typename T>
class Atomic {
    static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value,
                  "ov::Atomic holds an integer");

public:
    explicit Atomic(T value = 0) : value_(value) {}

    Atomic(const Atomic&)            = delete;
    Atomic& operator=(const Atomic&) = delete;

    T add_and_fetch(T v) { return wrap_add(value_.fetch_add(v), v); }
    T sub_and_fetch(T v) { return wrap_sub(value_.fetch_sub(v), v); }

    T operator+=(T v) { return add_and_fetch(v); }
    T operator-=(T v) { return sub_and_fetch(v); }
    T operator++() { return add_and_fetch(1); }
    T operator--() { return sub_and_fetch(1); }

    T    load() const { return value_.load(); }
    void store(T v) { value_.store(v); }
    T    operator()() const { return load(); }

    Atomic& operator=(T v)
    {
        store(v);
        return *this;
    }

private:
    // The stored value wraps around; recomputing the new value must not overflow a
    // signed type either.
    using U = typename std::make_unsigned<T>::type;
    static T wrap_add(T a, T b) { return static_cast<T>(static_cast<U>(a) + static_cast<U>(b)); }
    static T wrap_sub(T a, T b) { return static_cast<T>(static_cast<U>(a) - static_cast<U>(b)); }

    std::atomic<T> value_;
};

} // namespace ov

#endif // OV_ATOMIC_HPP
