// View ids, views and the saved primary-view file.

#include "tessel/view.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "ov_crc32c.hpp"
#include "ov_logger.hpp"
#include "ov_serialize.hpp"

namespace tessel {

// Orders, packs and prints view ids, fills and compares views, and saves and restores the last
// primary view. Saving goes from write_file through encode, which serializes the UUID, the id and
// the four lists one after another; read_file collects the bytes and hands them to decode, which
// must read in exactly that order. Both directions share the header constants and the checksum
// helper, so a change of layout has to be made in both together with FILE_VERSION. The assertions
// pin the numbers that the packed word relies on.
static_assert(V_NONE == -1 && V_REG == 0 && V_TRANS == 1 && V_NON_PRIM == 2 && V_PRIM == 3,
              "view types");
static_assert(ViewId::SERIAL_SIZE == 16 + 4, "UUID and one packed word");
// Shifting up and down again drops whatever does not fit: V_PRIM + 1 is 4, becomes 0x80000000 and
// comes back as 4, while 8 would come back as 0.
static_assert((static_cast<uint32_t>(V_PRIM + 1) << ViewId::TYPE_SHIFT >> ViewId::TYPE_SHIFT) ==
                  static_cast<uint32_t>(V_PRIM + 1),
              "type + 1 fits the top three bits");
static_assert(ViewId::SEQ_MAX == (1U << ViewId::TYPE_SHIFT) - 1, "sequence below the type bits");

const char* to_string(ViewType type)
{
    switch (type) {
    case V_NONE: return "NONE";
    case V_REG: return "REG";
    case V_TRANS: return "TRANS";
    case V_NON_PRIM: return "NON_PRIM";
    case V_PRIM: return "PRIM";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "UNKNOWN";
}

bool ViewId::operator<(const ViewId& o) const
{
    if (seq_ != o.seq_) return seq_ < o.seq_;
    // The newer representative first.
    const int older = ov_uuid_older(o.uuid_.uuid_ptr(), uuid_.uuid_ptr());
    // The other id is passed first, so a positive answer means that the other one is older and
    // this id sorts before it.
    if (older != 0) return older > 0;
    // Equal time fields: the bytes decide, so that the order stays a strict weak one.
    if (uuid_ != o.uuid_) return uuid_ < o.uuid_;
    // Reached only with equal sequence number and UUID: the REG id of a view sorts before its
    // TRANS id.
    return type_ < o.type_;
}

size_t ViewId::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    // Room for all 20 bytes is tested up front, so a short buffer is refused before the UUID has
    // been written.
    if (!ov::detail::fits(buflen, offset, SERIAL_SIZE)) {
        throw ov::SerializationException(offset + SERIAL_SIZE, buflen);
    }
    // A larger number would run into the type bits: V_REG with sequence 0x20000000 would pack to
    // 0x20000000 and read back as sequence 0.
    if (seq_ > SEQ_MAX) {
        ov_throw_error(ERANGE) << "view sequence number " << seq_ << " exceeds " << SEQ_MAX;
    }
    // Adding 1 makes V_NONE a zero field. V_PRIM with sequence 5 gives 4 << 29 | 5 = 0x80000005.
    const uint32_t word = (static_cast<uint32_t>(type_ + 1) << TYPE_SHIFT) | seq_;
    offset              = uuid_.serialize(buf, buflen, offset);
    return ov::serialize4(word, buf, buflen, offset);
}

size_t ViewId::unserialize(const byte_t* buf, size_t buflen, size_t offset)
{
    if (!ov::detail::fits(buflen, offset, SERIAL_SIZE)) {
        throw ov::SerializationException(offset + SERIAL_SIZE, buflen);
    }
    // Read into locals first; the members are assigned only after the type has been accepted.
    UUID     uuid;
    uint32_t word = 0;
    offset        = uuid.unserialize(buf, buflen, offset);
    offset        = ov::unserialize4(buf, buflen, offset, word);
    const int type = static_cast<int>(word >> TYPE_SHIFT) - 1;
    // Three bits hold 0 to 7, hence types -1 to 6; 4, 5 and 6 name nothing. The word 0xa0000005
    // has field 5, type 4, and is refused.
    if (type < V_NONE || type > V_PRIM) {
        ov_throw_error(EPROTO) << "invalid view type " << type;
    }
    type_ = static_cast<ViewType>(type);
    uuid_ = uuid;
    seq_  = word & SEQ_MAX;
    return offset;
}

std::ostream& ViewId::write_stream(std::ostream& os) const
{
    return os << "view_id(" << to_string(type_) << "," << uuid_ << "," << seq_ << ")";
}

std::ostream& operator<<(std::ostream& os, const Node& n)
{
    return os << "segment=" << static_cast<unsigned>(n.segment());
}

void View::add_member(const UUID& uuid, SegmentId segment) { members_.insert(std::make_pair(uuid, Node(segment))); }
void View::add_joined(const UUID& uuid, SegmentId segment) { joined_.insert(std::make_pair(uuid, Node(segment))); }
void View::add_left(const UUID& uuid, SegmentId segment) { left_.insert(std::make_pair(uuid, Node(segment))); }
void View::add_partitioned(const UUID& uuid, SegmentId segment)
{
    partitioned_.insert(std::make_pair(uuid, Node(segment)));
}

bool View::operator==(const View& o) const
{
    return version_ == o.version_ && bootstrap_ == o.bootstrap_ && view_id_ == o.view_id_ &&
           members_ == o.members_ && joined_ == o.joined_ && left_ == o.left_ &&
           partitioned_ == o.partitioned_;
}

std::ostream& operator<<(std::ostream& os, const View& view)
{
    os << "view(" << view.id() << " version " << view.version()
       << (view.is_bootstrap() ? " bootstrap" : "") << "\n";
    os << "memb {\n" << view.members() << "}\n";
    os << "joined {\n" << view.joined() << "}\n";
    os << "left {\n" << view.left() << "}\n";
    os << "partitioned {\n" << view.partitioned() << "}\n";
    return os << ")";
}

// --- saved primary-view file ------------------------------------------------------

const std::string ViewState::FILE_NAME("orvview.dat");

namespace {

constexpr byte_t   FILE_MAGIC[4]   = {'O', 'V', 'V', 'S'};
constexpr uint32_t FILE_VERSION    = 1;
constexpr size_t   FILE_HEAD_SIZE  = 4 + 4 + 4; // magic, version, body length
constexpr size_t   FILE_CRC_SIZE   = 4;
constexpr size_t   FILE_MAX_SIZE   = 16 << 20;  // far above any view a group can have

// The inversion completes the CRC-32C; the writer and the reader must both come through here to
// agree.
uint32_t crc32c(const byte_t* p, size_t n) { return ~ov_crc32c_func.load()(OV_CRC32C_INIT, p, n); }

} // namespace

ov::Buffer ViewState::encode(const UUID& uuid, const View& view)
{
    // The fixed part is 16 + 4 + 1 + 20 = 41 bytes. The sum must match what the calls below write,
    // since it sizes the buffer and is also stored as the body length.
    const size_t body = uuid.serial_size() + 4 + 1 + ViewId::serial_size() +
                        view.members_.serial_size() + view.joined_.serial_size() +
                        view.left_.serial_size() + view.partitioned_.serial_size();
    ov::Buffer buf(FILE_HEAD_SIZE + body + FILE_CRC_SIZE);
    byte_t* const p   = buf.data();
    const size_t  len = buf.size();
    size_t        off = 0;
    std::memcpy(p, FILE_MAGIC, sizeof(FILE_MAGIC));
    off = ov::serialize4(FILE_VERSION, p, len, sizeof(FILE_MAGIC));
    off = ov::serialize4(static_cast<uint32_t>(body), p, len, off);
    off = uuid.serialize(p, len, off);
    // The version travels as its bit pattern: the -1 of a default view is written as 0xffffffff,
    // and decode turns it back.
    off = ov::serialize4(static_cast<uint32_t>(view.version_), p, len, off);
    off = ov::serialize1(static_cast<uint8_t>(view.bootstrap_ ? 1 : 0), p, len, off);
    off = view.view_id_.serialize(p, len, off);
    off = view.members_.serialize(p, len, off);
    off = view.joined_.serialize(p, len, off);
    off = view.left_.serialize(p, len, off);
    off = view.partitioned_.serialize(p, len, off);
    // At this point off is the end of the body, so the sum covers header and body. It has to come
    // last: a later change to those bytes would spoil it.
    off = ov::serialize4(crc32c(p, off), p, len, off);
    (void)off;
    return buf;
}

bool ViewState::decode(const byte_t* buf, size_t len, UUID& uuid, View& view)
{
    // The length is tested first, which keeps memcmp away from a short or empty buffer and the
    // subtraction below from wrapping.
    if (len < FILE_HEAD_SIZE + FILE_CRC_SIZE || std::memcmp(buf, FILE_MAGIC, sizeof(FILE_MAGIC)) != 0) {
        return false;
    }
    uint32_t version = 0, body = 0, crc = 0;
    size_t   off     = ov::unserialize4(buf, len, sizeof(FILE_MAGIC), version);
    off              = ov::unserialize4(buf, len, off, body);
    // The stated body length must match exactly, so a cut or extended file stops here: a file of
    // 100 bytes has to state 84.
    if (version != FILE_VERSION || len - FILE_HEAD_SIZE - FILE_CRC_SIZE != body) return false;
    const size_t end = FILE_HEAD_SIZE + body;
    ov::unserialize4(buf, len, end, crc);
    if (crc != crc32c(buf, end)) return false;
    try {
        // Parsed into temporaries, so that a failure halfway leaves the caller's UUID and view
        // alone.
        UUID     u;
        View     v;
        uint32_t ver  = 0;
        uint8_t  boot = 0;
        // The limit is end and not len, so no field can reach into the checksum bytes.
        off           = u.unserialize(buf, end, off);
        off           = ov::unserialize4(buf, end, off, ver);
        off           = ov::unserialize1(buf, end, off, boot);
        off           = v.view_id_.unserialize(buf, end, off);
        off           = v.members_.unserialize(buf, end, off);
        off           = v.joined_.unserialize(buf, end, off);
        off           = v.left_.unserialize(buf, end, off);
        off           = v.partitioned_.unserialize(buf, end, off);
        // Bytes left over after the last list, or a flag other than 0 and 1, make the body invalid
        // even with a matching checksum.
        if (off != end || boot > 1) return false;
        v.version_   = static_cast<int>(ver);
        v.bootstrap_ = boot != 0;
        uuid         = u;
        view         = v;
        return true;
    } catch (const ov::Exception&) {
        return false;
    }
}

std::string ViewState::get_viewstate_file_name(const ov::Config& conf)
{
    std::string dir(".");
    // is_set is asked only for a registered key. With base_dir "/data" the result is
    // "/data/orvview.dat".
    if (conf.has("base_dir") && conf.is_set("base_dir")) dir = conf.get("base_dir");
    return dir + "/" + FILE_NAME;
}

bool ViewState::read_file()
{
    const int fd = ::open(file_name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An absent file is the normal case of a node with nothing saved, so it gives no warning.
        if (errno != ENOENT) log_warn << "could not open " << file_name_ << ": " << std::strerror(errno);
        return false;
    }
    ov::Buffer buf;
    byte_t     chunk[4096];
    bool       ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        // Tested before appending, so the buffer never grows beyond the limit.
        if (buf.size() + static_cast<size_t>(n) > FILE_MAX_SIZE) {
            ok = false;
            break;
        }
        buf.insert(buf.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (ok && decode(buf.data(), buf.size(), my_uuid_, view_)) return true;
    log_warn << "view state file " << file_name_ << " is damaged or unreadable; ignored";
    return false;
}

void ViewState::write_file() const
{
    // Encoded before any file is opened: a view that cannot be serialized throws here and leaves
    // the disk untouched.
    const ov::Buffer  buf(encode(my_uuid_, view_));
    const std::string tmp(file_name_ + ".tmp");
    // O_TRUNC also clears a temporary file left behind by an interrupted run.
    const int         fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) ov_throw_error(errno) << "could not open " << tmp << " for writing";
    size_t done = 0;
    // One write may take only part of the buffer; the loop goes on from done.
    while (done < buf.size()) {
        const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may change errno.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            ov_throw_error(err) << "could not write " << tmp;
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        ov_throw_error(err) << "could not sync " << tmp;
    }
    // A delayed write error may show up only at close, so this too keeps the old file in place.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        ov_throw_error(err) << "could not close " << tmp;
    }
    if (::rename(tmp.c_str(), file_name_.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        ov_throw_error(err) << "could not rename " << tmp << " to " << file_name_;
    }
    // The rename itself must survive a crash too.
    const size_t      slash = file_name_.rfind('/');
    // The slash is kept, so that "/orvview.dat" gives "/" and not an empty name.
    const std::string dir(slash == std::string::npos ? "." : file_name_.substr(0, slash + 1));
    const int         dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new file is in place, so a directory that cannot be opened or synced is not
    // reported.
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
}

void ViewState::remove_file(const ov::Config& conf)
{
    const std::string name(get_viewstate_file_name(conf));
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
        log_warn << "failed to remove " << name << ": " << std::strerror(errno);
    }
}

} // namespace tessel
