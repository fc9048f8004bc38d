// Data sets: the ordered, unordered and annotation sections of a version 3 or 4 write
// set, each one record set holding the appended bytes back to back as a single record.
//
// DataSetOut owns its record set (pages and spill files); bytes appended without
// `store` stay the caller's and must not change until the write set has been sent.
// DataSetIn reads a buffer it does not own; its one record extends to the set's end.
// Both are externally synchronized: one thread at a time per object.
#ifndef ORVANE_DATA_SET_HPP
#define ORVANE_DATA_SET_HPP

#include <sys/types.h>

#include <cstddef>

#include "ov_alloc.hpp"
#include "ov_buffer.hpp"
#include "ov_rset.hpp"

namespace orvane {

class DataSet {
public:
    enum Version : int { EMPTY = 0, VER1 = 1 };
    static constexpr Version MAX_VERSION = VER1;

    // 0 or 1; EINVAL "Unrecognized DataSet version: <ver>" otherwise.
    static Version version(int ver);

    // Appended bytes are written through the raw append of the record set, so this type
    // only names the writer's record kind.
    class RecordOut {
    public:
        size_t serial_size() const { return 0; }
        void   serialize_to(ov::byte_t*, size_t) const {}
    };

    // The record of a received set: everything up to the set's end.
    class RecordIn {
    public:
        RecordIn(const ov::byte_t* buf, size_t size)
            : size_(static_cast<ssize_t>(size)), buf_(buf)
        {}
        size_t            serial_size() const { return static_cast<size_t>(size_); }
        const ov::byte_t* buf() const { return buf_; }
        ssize_t           size() const { return size_; }

    private:
        ssize_t           size_;
        const ov::byte_t* buf_;
    };
};

class DataSetOut : public ov::RecordSetOut<DataSet::RecordOut> {
public:
    // CHECK_MMH128 and record-set version rsv.  A set of version EMPTY takes no data.
    // `reserved` (may be null) is the first memory of the set and must outlive the
    // writer; so must base_name.
    DataSetOut(ov::byte_t* reserved, size_t reserved_size,
               const ov::Allocator::BaseName& base_name, DataSet::Version ver,
               ov::RecordSet::Version rsv);

    // Continues the set's single record with `size` bytes: copied when `store`,
    // referenced otherwise.  Returns `size`.  EINVAL for a set of version EMPTY.
    size_t append(const void* ptr, size_t size, bool store);

    DataSet::Version version() const { return version_; }

private:
    DataSet::Version version_;
};

class DataSetIn : public ov::RecordSetIn<DataSet::RecordIn> {
public:
    DataSetIn() : ov::RecordSetIn<DataSet::RecordIn>(), version_(DataSet::EMPTY) {}
    // buf (not owned) must outlive the reader.  Record-set header errors are raised
    // here, the checksum only with check_now.
    DataSetIn(DataSet::Version ver, const ov::byte_t* buf, size_t size, bool check_now = false);
    void init(DataSet::Version ver, const ov::byte_t* buf, size_t size, bool check_now = false);

    DataSet::Version version() const { return version_; }

private:
    DataSet::Version version_;
};

} // namespace orvane

#endif // ORVANE_DATA_SET_HPP
