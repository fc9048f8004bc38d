// Ordered maps of the framework with checked lookup, unique insertion and a fixed wire
// form.
//
// tessel::MapBase wraps one ordered container (std::map for tessel::Map, std::multimap
// for tessel::MultiMap) ordered by the key's operator<.  Wire form, little-endian:
// uint32 count, then count entries in key order, each the key's serial form followed by
// the value's.  unserialize never reads past the given length: a short buffer raises
// the serialization exception of the count, key or value (for a key or value with
// which entry of how many did not fit added to its text); a repeated key in a received
// Map raises ov::Exception EPROTO "Failed to unserialize map" and keeps the entries read
// before it.  Plain value types: externally synchronized.
#ifndef TESSEL_MAP_HPP
#define TESSEL_MAP_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "ov_serialize.hpp"
#include "tessel/types.hpp"

namespace tessel {

template <typename K, typename V, typename C> class MapBase {
public:
    typedef C                                   MapType;
    typedef typename C::value_type              value_type;
    typedef typename C::iterator                iterator;
    typedef typename C::const_iterator          const_iterator;
    typedef typename C::reverse_iterator        reverse_iterator;
    typedef typename C::const_reverse_iterator  const_reverse_iterator;

    MapBase() : map_() {}
    virtual ~MapBase() = default;
    MapBase(const MapBase&)            = default;
    MapBase& operator=(const MapBase&) = default;

    iterator               begin() { return map_.begin(); }
    iterator               end() { return map_.end(); }
    const_iterator         begin() const { return map_.begin(); }
    const_iterator         end() const { return map_.end(); }
    reverse_iterator       rbegin() { return map_.rbegin(); }
    reverse_iterator       rend() { return map_.rend(); }
    const_reverse_iterator rbegin() const { return map_.rbegin(); }
    const_reverse_iterator rend() const { return map_.rend(); }

    iterator       find(const K& k) { return map_.find(k); }
    const_iterator find(const K& k) const { return map_.find(k); }

    // Fatal "element <key> not found" when the key is absent.
    iterator find_checked(const K& k)
    {
        iterator i = map_.find(k);
        if (i == map_.end()) ov_throw_fatal << "element " << k << " not found";
        return i;
    }
    const_iterator find_checked(const K& k) const
    {
        const_iterator i = map_.find(k);
        if (i == map_.end()) ov_throw_fatal << "element " << k << " not found";
        return i;
    }

    iterator       lower_bound(const K& k) { return map_.lower_bound(k); }
    const_iterator lower_bound(const K& k) const { return map_.lower_bound(k); }

    V& operator[](const K& k) { return map_[k]; }

    void   erase(iterator i) { map_.erase(i); }
    void   erase(iterator first, iterator last) { map_.erase(first, last); }
    size_t erase(const K& k) { return map_.erase(k); }
    void   clear() { map_.clear(); }
    size_t size() const { return map_.size(); }
    bool   empty() const { return map_.empty(); }

    // Returns the offset after the map; the serialization exception of the part that
    // does not fit otherwise (what was written before it stays written).
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const
    {
        offset = ov::serialize4(static_cast<uint32_t>(map_.size()), buf, buflen, offset);
        for (const_iterator i = map_.begin(); i != map_.end(); ++i) {
            offset = key(i).serialize(buf, buflen, offset);
            offset = value(i).serialize(buf, buflen, offset);
        }
        return offset;
    }

    // Empties the map, then reads the count and the entries; returns the offset after
    // the map.
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset)
    {
        map_.clear();
        uint32_t count = 0;
        offset         = ov::unserialize4(buf, buflen, offset, count);
        for (uint32_t n = 0; n < count; ++n) {
            K k;
            V v;
            try {
                offset = k.unserialize(buf, buflen, offset);
                offset = v.unserialize(buf, buflen, offset);
            } catch (ov::Exception& e) {
                // "16 > 0" alone does not say that a count promised more than was sent.
                e.add_context("entry " + std::to_string(n + 1) + " of the " + std::to_string(count) +
                              " that the count announces does not fit in the " + std::to_string(buflen) +
                              "-byte message");
                throw;
            }
            if (!insert_read(std::make_pair(k, v))) {
                ov_throw_error(EPROTO) << "Failed to unserialize map";
            }
        }
        return offset;
    }

    size_t serial_size() const
    {
        size_t n = 4;
        for (const_iterator i = map_.begin(); i != map_.end(); ++i) {
            n += key(i).serial_size() + value(i).serial_size();
        }
        return n;
    }

    bool operator==(const MapBase& o) const { return map_ == o.map_; }
    bool operator!=(const MapBase& o) const { return !(*this == o); }

    static const K& key(const_iterator i) { return i->first; }
    static const K& key(iterator i) { return i->first; }
    static const V& value(const_iterator i) { return i->second; }
    static V&       value(iterator i) { return i->second; }
    static const K& key(const value_type& vt) { return vt.first; }
    static V&       value(value_type& vt) { return vt.second; }
    static const V& value(const value_type& vt) { return vt.second; }

protected:
    // Inserts one entry read from the wire; false when the map refuses it.
    virtual bool insert_read(const value_type& vt) = 0;

    C map_;
};

template <typename K, typename V, typename C>
std::ostream& operator<<(std::ostream& os, const MapBase<K, V, C>& m)
{
    for (typename MapBase<K, V, C>::const_iterator i = m.begin(); i != m.end(); ++i) {
        os << "\t" << i->first << "," << i->second << "\n";
    }
    return os;
}

template <typename K, typename V, typename C = std::map<K, V> >
class Map : public MapBase<K, V, C> {
public:
    typedef MapBase<K, V, C>                 Base;
    typedef typename Base::iterator          iterator;
    typedef typename Base::value_type        value_type;

    // An existing key is left alone; second tells whether the entry went in.
    std::pair<iterator, bool> insert(const value_type& vt) { return this->map_.insert(vt); }
    iterator insert(iterator hint, const value_type& vt) { return this->map_.insert(hint, vt); }

    // Fatal "duplicate entry key=<k> value=<v> map=<entries>" when the key is there.
    iterator insert_unique(const value_type& vt)
    {
        std::pair<iterator, bool> ret = this->map_.insert(vt);
        if (!ret.second) {
            ov_throw_fatal << "duplicate entry " << "key=" << vt.first << " "
                           << "value=" << vt.second << " " << "map=" << *this;
        }
        return ret.first;
    }

protected:
    bool insert_read(const value_type& vt) override { return this->map_.insert(vt).second; }
};

template <typename K, typename V, typename C = std::multimap<K, V> >
class MultiMap : public MapBase<K, V, C> {
public:
    typedef MapBase<K, V, C>                 Base;
    typedef typename Base::iterator          iterator;
    typedef typename Base::const_iterator    const_iterator;
    typedef typename Base::value_type        value_type;

    iterator insert(const value_type& vt) { return this->map_.insert(vt); }
    iterator insert(iterator hint, const value_type& vt) { return this->map_.insert(hint, vt); }

    std::pair<iterator, iterator> equal_range(const K& k) { return this->map_.equal_range(k); }
    std::pair<const_iterator, const_iterator> equal_range(const K& k) const
    {
        return this->map_.equal_range(k);
    }

protected:
    bool insert_read(const value_type& vt) override
    {
        this->map_.insert(vt);
        return true;
    }
};

} // namespace tessel

#endif // TESSEL_MAP_HPP
