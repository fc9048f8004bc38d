/*
 * Turns datagrams into plain bytes that a test can compare, and fills the records of the two
 * recording layers with them. The top layer keeps the bytes still unread at the read position,
 * while the bottom layer keeps the whole message as one payload. Timer and parameter calls are
 * answered from what the test set beforehand in next_timer and take_keys.
 */
#include "support/recording_layers.hpp"

#include <algorithm>

namespace tessel {
namespace test {

ov::Buffer readable_bytes(const Datagram& dg)
{
    // The used header fills the tail of a fixed-size area, and the read position counts from its
    // first used byte. With 8 header bytes, position 3 yields the last 5 and the whole payload;
    // position 10 skips the header and 2 payload bytes.
    ov::Buffer   out;
    const size_t hl  = dg.header_len();
    size_t       off = dg.offset();
    if (off < hl) {
        out.insert(out.end(), dg.header() + dg.header_offset() + off, dg.header() + Datagram::header_size());
        off = 0;
    } else {
        off -= hl;
    }
    if (off < dg.payload().size()) out.insert(out.end(), dg.payload().begin() + off, dg.payload().end());
    return out;
}

Datagram wire_copy(const Datagram& dg)
{
    // The read position is ignored, so header bytes already read are copied too.
    ov::Buffer all;
    all.reserve(dg.len());
    all.insert(all.end(), dg.header() + dg.header_offset(), dg.header() + Datagram::header_size());
    all.insert(all.end(), dg.payload().begin(), dg.payload().end());
    return Datagram(all);
}

namespace {
bool take(const std::vector<std::string>& keys, const std::string& key, const std::string& value,
          std::map<std::string, std::string>& params)
{
    // An unlisted key is refused and leaves params untouched; a repeated key overwrites its value.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
    params[key] = value;
    return true;
}
} // namespace

void RecordingTop::handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um)
{
    ups.push_back(UpRecord{id, um.source(), um.source_view_id(), um.user_type(), um.order(),
                           um.to_seq(), um.err_no(), um.has_view(),
                           um.has_view() ? um.view() : View(), readable_bytes(dg)});
    // The reference points into ups, so it holds only until ups grows again.
    if (on_up) on_up(ups.back());
}

int RecordingTop::send(const std::string& bytes, const ProtoDownMeta& dm)
{
    Datagram dg(ov::Buffer(bytes.begin(), bytes.end()));
    return send_down(dg, dm);
}

ov::datetime::Date RecordingTop::handle_timers()
{
    if (log_) log_->push_back(name_);
    return next_timer;
}

bool RecordingTop::set_param(const std::string& key, const std::string& value, sync_param_cb_t&)
{
    return take(take_keys, key, value, params);
}

int RecordingBottom::handle_down(Datagram& dg, const ProtoDownMeta& dm)
{
    downs.push_back(DownRecord{wire_copy(dg), dm.user_type(), dm.order(), dm.source(), dm.target(),
                               dm.segment()});
    return result;
}

void RecordingBottom::handle_up(const void*, const Datagram& dg, const ProtoUpMeta& um) { send_up(dg, um); }

std::string RecordingBottom::handle_get_address(const UUID& uuid) const
{
    const auto i = addresses.find(uuid);
    return i == addresses.end() ? Protolay::handle_get_address(uuid) : i->second;
}

ov::datetime::Date RecordingBottom::handle_timers()
{
    if (log_) log_->push_back(name_);
    return next_timer;
}

bool RecordingBottom::set_param(const std::string& key, const std::string& value, sync_param_cb_t&)
{
    return take(take_keys, key, value, params);
}

} // namespace test
} // namespace tessel
