// Conversion of delivered items into receive messages: any user type, header split,
// read offset, buffer size and view.  Input: kind (0 data, 1 view, 2 error), user type,
// header bytes used, read offset, buffer length, from-self flag; a view then has a
// member count, own position and per member a name byte and a segment; the rest is
// the datagram's bytes (header first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tessel/view.hpp"
#include "vexa_comp_msg.hpp"
#include "vexa_tessel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6) return 0;
    const uint8_t kind = data[0] % 3, type = data[1], hdr_in = data[2], off = data[3];
    const int     buf_len = data[4] * 8;
    const bool    self    = data[5] & 1;
    size_t        pos     = 6;

    tessel::View view;
    int          own = -1;
    if (kind == 1) {
        if (size < pos + 2) return 0;
        const int n = data[pos] % 17;
        const int o = data[pos + 1];
        pos += 2;
        view = tessel::View(1, tessel::ViewId(tessel::V_PRIM, tessel::UUID::nil(), 1));
        for (int i = 0; i < n && pos + 2 <= size; ++i, pos += 2) {
            ov_uuid_t u;
            std::memset(&u, 0, sizeof(u));
            u.data[0] = data[pos];
            u.data[15] = 1;
            view.add_member(tessel::UUID(u), data[pos + 1]);
        }
        const int members = static_cast<int>(view.members().size());
        own = members == 0 ? -1 : (o < members ? o : vexa_tessel::NOT_A_MEMBER);
    }
    const size_t rest = size - pos;
    const size_t hl   = kind == 0 ? std::min<size_t>({hdr_in, rest, tessel::Datagram::header_size()}) : 0;
    ov::Buffer   payload(data + pos + hl, data + size);
    tessel::Datagram dg(kind == 0 ? payload : ov::Buffer(), off);
    dg.set_header_offset(tessel::Datagram::header_size() - hl);
    std::memcpy(dg.header() + dg.header_offset(), data + pos, hl);
    if (kind == 0 && dg.len() == 0) return 0; // the stack never delivers empty data

    const tessel::ProtoUpMeta um = kind == 2 ? tessel::ProtoUpMeta(EIO)
                                 : kind == 1 ? tessel::ProtoUpMeta(tessel::UUID::nil(), tessel::ViewId(), &view)
                                             : tessel::ProtoUpMeta(tessel::UUID::nil(), tessel::ViewId(), nullptr, type);
    if (kind == 0 && !vexa_tessel::accept_user_type(type, self)) return 0;
    const vexa_tessel::Item item(kind == 0 ? 0 : SIZE_MAX, own, dg, um);

    std::vector<uint8_t> out(static_cast<size_t>(buf_len) + 1, 0xA5);
    vexa_recv_msg        msg{out.data(), buf_len, 0, 0, VEXA_MSG_ERROR};
    bool                 consumed = false;
    const ssize_t        r        = vexa_tessel::convert(item, &msg, &consumed);
    if (r < 0) return 0;
    if (r != msg.size) abort();
    if (consumed && msg.size > buf_len) abort();
    if (!consumed && msg.type != VEXA_MSG_ERROR) abort();
    if (out[static_cast<size_t>(buf_len)] != 0xA5) abort(); // nothing past the buffer
    if (kind == 0) {
        const size_t want = off < dg.len() ? dg.len() - off : 0;
        if (static_cast<size_t>(msg.size) != want) abort();
    } else if (consumed) {
        const vexa_comp_msg* const c = reinterpret_cast<const vexa_comp_msg*>(out.data());
        if (vexa_comp_msg_size(c) != static_cast<size_t>(msg.size)) abort();
        if (kind == 2 && vexa_comp_msg_self(c) != -1) abort();
        if (kind == 1 && own >= 0 && vexa_comp_msg_self(c) != own) abort();
    }
    return 0;
}
