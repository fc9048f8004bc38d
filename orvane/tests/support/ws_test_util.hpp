// Test helpers for key sets and write sets: hex text, flattening gather lists and keys
// built from strings.  Plain functions and value types; each test owns what it builds.
#ifndef ORVANE_TESTS_WS_TEST_UTIL_HPP
#define ORVANE_TESTS_WS_TEST_UTIL_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "key_data.hpp"
#include "ov_buffer.hpp"
#include "ov_exception.hpp"
#include "ov_vector.hpp"

namespace ws_test {

typedef std::vector<uint8_t> Bytes;

inline std::string hex(const void* p, size_t n)
{
    std::ostringstream         os;
    const uint8_t* const       b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) os << std::hex << std::setw(2) << std::setfill('0') << int(b[i]);
    return os.str();
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline Bytes unhex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

template <size_t N> Bytes flatten(const ov::Vector<ov_buf, N>& v, size_t from = 0)
{
    Bytes b;
    for (size_t i = from; i < v.size(); ++i) {
        const uint8_t* const p = static_cast<const uint8_t*>(v[i].ptr);
        b.insert(b.end(), p, p + v[i].size);
    }
    return b;
}

// A key over strings; the strings must outlive it.
class Key {
public:
    Key(std::initializer_list<std::string> parts) : strs_(parts), bufs_() { point(); }
    // Copies point at their own strings.
    Key(const Key& other) : strs_(other.strs_), bufs_() { point(); }
    Key& operator=(const Key& other)
    {
        strs_ = other.strs_;
        point();
        return *this;
    }
    orvane::KeyData data(int ws_ver, xelt_key_type_t type, bool copy = false) const
    {
        return orvane::KeyData(ws_ver, bufs_.data(), int64_t(bufs_.size()), type, copy);
    }
    const std::vector<std::string>& parts() const { return strs_; }

private:
    void point()
    {
        bufs_.clear();
        for (const std::string& s : strs_) bufs_.push_back(xelt_buf_t{s.data(), s.size()});
    }

    std::vector<std::string> strs_;
    std::vector<xelt_buf_t>  bufs_;
};

// The shared exception check.
using orv_testing::expect_error;

} // namespace ws_test

#endif
