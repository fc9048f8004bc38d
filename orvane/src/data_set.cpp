// Data-set writer and reader.

#include "data_set.hpp"

#include <cerrno>
#include <limits>

#include "ov_exception.hpp"

namespace orvane {

DataSet::Version DataSet::version(int const ver)
{
    // The range check comes before the cast, so both constructors and init() can pass any value
    // through here: 0 and 1 come back as they are, while -1 or 2 throws.
    if (ver < EMPTY || ver > MAX_VERSION) {
        ov_throw_error(EINVAL) << "Unrecognized DataSet version: " << ver;
    }
    return static_cast<Version>(ver);
}

DataSetOut::DataSetOut(ov::byte_t* const reserved, size_t const reserved_size,
                       const ov::Allocator::BaseName& base_name, DataSet::Version const ver,
                       ov::RecordSet::Version const rsv)
    : ov::RecordSetOut<DataSet::RecordOut>(reserved, reserved_size, base_name,
                                           ov::RecordSet::CHECK_MMH128, rsv),
      version_(DataSet::version(ver))
{}

size_t DataSetOut::append(const void* const ptr, size_t const size, bool const store)
{
    if (version_ == DataSet::EMPTY) {
        // The header could not announce it: the bytes would be sent but never read.
        ov_throw_error(EINVAL) << "Data set of version EMPTY takes no data";
    }
    // The base append takes a signed size, and a larger value would turn negative in the cast
    // below.
    if (size > static_cast<size_t>(std::numeric_limits<ssize_t>::max())) {
        ov_throw_error(EMSGSIZE) << "Data buffer of " << size << " bytes is too large";
    }
    // The last argument is true only while the set has no record: appending 10 and then 5 bytes
    // passes true, then false, giving one record of 15 bytes.
    ov::RecordSetOut<DataSet::RecordOut>::append(ptr, static_cast<ssize_t>(size), store,
                                                 count() == 0);
    return size;
}

DataSetIn::DataSetIn(DataSet::Version const ver, const ov::byte_t* const buf,
                     size_t const size, bool const check_now)
    : ov::RecordSetIn<DataSet::RecordIn>(), version_(DataSet::EMPTY)
{
    init(ver, buf, size, check_now);
}

void DataSetIn::init(DataSet::Version const ver, const ov::byte_t* const buf,
                     size_t const size, bool const check_now)
{
    // A bad version throws here, before the buffer is read and with version_ unchanged.
    version_ = DataSet::version(ver);
    ov::RecordSetIn<DataSet::RecordIn>::init(buf, size, check_now);
}

} // namespace orvane
