// Status variables of a component: an ordered map from name to value text, filled by
// the component's status query and read by whoever asked.
//
// A Status is a plain value owning its map.  Thread safety: none; an object belongs to
// one thread or to a caller that serialises access.
#ifndef OV_STATUS_HPP
#define OV_STATUS_HPP

#include <cstddef>
#include <map>
#include <string>

namespace ov {

class Status {
public:
    typedef std::map<std::string, std::string> VarMap;

    Status() = default;

    // Adds the pair unless the key is already there; an existing value stays.
    void insert(const std::string& key, const std::string& value) { vars_.emplace(key, value); }

    VarMap::const_iterator begin() const { return vars_.begin(); }
    VarMap::const_iterator end() const { return vars_.end(); }
    size_t                 size() const { return vars_.size(); }

private:
    VarMap vars_;
};

} // namespace ov

#endif // OV_STATUS_HPP
