// ov::DeqMap: a map over one contiguous range of integer indices, kept in a std::deque
// so that both ends grow and shrink in amortised constant time and lookup by index is
// constant time.  Positions without a value hold the null value Val(); after every
// public operation the first and the last stored value are not null (gaps lie strictly
// inside the range).  The map owns its deque; values are copied in and never owned.
// Thread safety: externally synchronized (no internal locking).
#ifndef OV_DEQMAP_HPP
#define OV_DEQMAP_HPP

#include "ov_exception.hpp"

#include <deque>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace ov {

template <typename Key, typename Val, class Alloc = std::allocator<Val>>
class DeqMap {
    typedef std::deque<Val, Alloc> base_type;

public:
    typedef Key                                         index_type;
    typedef typename base_type::size_type               size_type;
    typedef typename base_type::value_type              value_type;
    typedef typename base_type::const_reference         const_reference;
    typedef typename base_type::allocator_type          allocator_type;
    typedef typename base_type::iterator                iterator;
    typedef typename base_type::const_iterator          const_iterator;
    typedef typename base_type::reverse_iterator        reverse_iterator;
    typedef typename base_type::const_reverse_iterator  const_reverse_iterator;

    static_assert(std::is_integral<Key>::value, "DeqMap indices are integers");

    explicit DeqMap(index_type begin, const allocator_type& allocator = allocator_type())
        : base_(allocator), begin_(begin), end_(begin)
    {}

    size_type size() const { return base_.size(); }
    bool      empty() const { return base_.empty(); }

    // Removes every position; both ends move to `i`.
    void clear(index_type i)
    {
        base_.clear();
        begin_ = end_ = i;
    }

    index_type index_begin() const { return begin_; }
    index_type index_end() const { return end_; }
    index_type index_front() const { return begin_; }
    index_type index_back() const { return end_ - 1; }

    iterator               begin() { return base_.begin(); }
    const_iterator         begin() const { return base_.begin(); }
    iterator               end() { return base_.end(); }
    const_iterator         end() const { return base_.end(); }
    reverse_iterator       rbegin() { return base_.rbegin(); }
    const_reverse_iterator rbegin() const { return base_.rbegin(); }
    reverse_iterator       rend() { return base_.rend(); }
    const_reverse_iterator rend() const { return base_.rend(); }

    // Not for an empty map.
    const_reference front() const { return base_.front(); }
    const_reference back() const { return base_.back(); }

    static value_type null_value() { return Val(); }
    static bool       not_set(const value_type& v) { return v == null_value(); }

    // Unchecked: `i` must lie in [index_begin(), index_end()).
    const_reference operator[](index_type i) const { return base_[offset(i)]; }

    // Throws ov::NotFound when `i` is outside the range or holds the null value.
    const_reference at(index_type i) const
    {
        if (!in_range(i)) throw NotFound();
        const_reference v = base_[offset(i)];
        if (not_set(v)) throw NotFound();
        return v;
    }

    // The position of `i` when it lies in the range (null value or not), else end().
    iterator       find(index_type i) { return find_tmpl(*this, i); }
    const_iterator find(index_type i) const { return find_tmpl(*this, i); }

    index_type index(const_iterator it) const
    {
        return begin_ + static_cast<index_type>(it - base_.cbegin());
    }

    // An index, not an iterator: index_begin() below the range, index_end() at or above
    // index_back(), otherwise the smallest index above `i` that holds a value (or
    // index_end() when none does).
    index_type upper_bound(index_type i) const
    {
        if (i < begin_) return begin_;
        if (i >= index_back()) return end_;
        for (auto it = base_.begin() + static_cast<std::ptrdiff_t>(offset(i) + 1);
             it != base_.end(); ++it) {
            if (!not_set(*it)) return index(it);
        }
        return end_;
    }

    // Stores `v` at `i`, growing the range with null positions as needed; a value
    // already at `i` is overwritten.  Throws std::invalid_argument (map unchanged) for
    // the null value; a failed allocation leaves the map unchanged too.
    void insert(index_type i, const value_type& v)
    {
        if (not_set(v)) throw_null_value_exception("insert", v, i);

        if (base_.empty()) {
            base_.push_back(v);
            begin_ = i;
            end_   = i + 1;
        } else if (i < end_) {
            if (i < begin_) {
                if (i == begin_ - 1) {
                    push_front_unchecked(v);
                } else {
                    base_.insert(base_.begin(), distance(i, begin_), null_value());
                    begin_ = i;
                    set(base_.begin(), v);
                }
            } else {
                set(base_.begin() + static_cast<std::ptrdiff_t>(offset(i)), v);
            }
        } else if (i == end_) {
            push_back_unchecked(v);
        } else {
            base_.insert(base_.end(), distance(end_, i) + 1, null_value());
            end_ = i + 1;
            set(base_.end() - 1, v);
        }
    }

    // Remove the first (last) position and then every null position that became the
    // first (last).  Not for an empty map.
    void pop_front()
    {
        base_.pop_front();
        ++begin_;
        while (!base_.empty() && not_set(base_.front())) {
            base_.pop_front();
            ++begin_;
        }
    }

    void pop_back()
    {
        base_.pop_back();
        --end_;
        while (!base_.empty() && not_set(base_.back())) {
            base_.pop_back();
            --end_;
        }
    }

    // At the first position as pop_front(), at the last as pop_back(); elsewhere the
    // position only loses its value.  end() (as find() gives for a missing index) is
    // ignored.
    void erase(iterator it)
    {
        if (it == base_.end()) return;
        if (it == base_.begin()) {
            pop_front();
        } else if (it == base_.end() - 1) {
            pop_back();
        } else {
            unset(it);
        }
    }

    // From the first position: the positions in [first, last) go and the range then
    // starts at the next index holding a value.  A range that does not start at the
    // first position loses its values; if it reaches the last position, the null
    // positions left at the back are removed as well, so both ends stay set.
    void erase(iterator first, iterator last)
    {
        if (first == last) return;
        if (first == base_.begin()) {
            begin_ += static_cast<index_type>(last - first);
            base_.erase(first, last);
            while (!base_.empty() && not_set(base_.front())) {
                base_.pop_front();
                ++begin_;
            }
            return;
        }
        bool const to_back = (last == base_.end());
        for (iterator it = first; it != last; ++it) unset(it);
        if (to_back) {
            while (!base_.empty() && not_set(base_.back())) {
                base_.pop_back();
                --end_;
            }
        }
    }

private:
    bool in_range(index_type i) const { return i >= begin_ && i < end_; }

    // Offsets and gap lengths in the unsigned size type: correct for any two indices
    // with lo <= hi, even where hi - lo does not fit the signed index type.
    static size_type distance(index_type lo, index_type hi)
    {
        return static_cast<size_type>(hi) - static_cast<size_type>(lo);
    }
    size_type offset(index_type i) const { return distance(begin_, i); }

    void push_front_unchecked(const value_type& v)
    {
        base_.push_front(v);
        --begin_;
    }
    void push_back_unchecked(const value_type& v)
    {
        base_.push_back(v);
        ++end_;
    }
    static void unset(iterator it) { *it = null_value(); }
    static void set(iterator it, const value_type& v) { *it = v; }

    [[noreturn]] static void throw_null_value_exception(const char* func,
                                                        const value_type& v,
                                                        index_type i)
    {
        std::ostringstream os;
        os << "Null value '" << v << "' with index " << i << " was passed to " << func;
        throw std::invalid_argument(os.str());
    }

    template <typename Map>
    static auto find_tmpl(Map& map, index_type i) -> decltype(map.base_.begin())
    {
        if (!map.in_range(i)) return map.base_.end();
        return map.base_.begin() + static_cast<std::ptrdiff_t>(map.offset(i));
    }

    base_type  base_;
    index_type begin_;
    index_type end_;
};

} // namespace ov

#endif // OV_DEQMAP_HPP
