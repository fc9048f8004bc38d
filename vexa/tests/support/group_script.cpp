/*
 * Turns short descriptions into component, state UUID and state messages and passes them straight
 * to the group's handlers, so a test can drive a group without a backend. component() hands over a
 * membership; exchange() plays one state exchange through uuid() and state(), which both wrap
 * their bytes with raw(). Payloads stay in bufs_ for the helper's lifetime.
 */
#include "group_script.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vexa_test {

std::string member_id(int n)
{
    // 24 fixed characters and 12 digits make 36, which fits with the terminator: 7 gives
    // 00000000-0000-0000-0000-000000000007.
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-0000-0000-%012d", n);
    return text;
}

ov_uuid_t uuid_of(uint8_t b)
{
    ov_uuid_t u{};
    std::memset(u.data, b, sizeof(u.data));
    return u;
}

long GroupScript::component(const std::vector<int>& ids, int self, bool primary, bool bootstrap,
                            const std::vector<uint8_t>& segments)
{
    vexa_comp_msg* const c =
        vexa_comp_msg_new(primary, bootstrap, self, static_cast<int>(ids.size()), 0);
    for (size_t i = 0; i < ids.size(); ++i) {
        // A short segments list is padded with 0: ids {1, 2, 3} with segments {5} give 5, 0, 0.
        uint8_t const seg = i < segments.size() ? segments[i] : 0;
        if (vexa_comp_msg_add(c, member_id(ids[i]).c_str(), seg) < 0)
            throw std::logic_error("bad component");
    }
    long const r = vexa_group_handle_comp_msg(&g_, c);
    vexa_comp_msg_delete(c);
    return r;
}

vexa_recv_msg GroupScript::raw(int sender, vexa_msg_type_t type, const void* data, size_t len)
{
    const uint8_t* const p = static_cast<const uint8_t*>(data);
    // Growing bufs_ moves the inner vectors but not their heap storage, so pointers in messages
    // returned earlier stay good.
    bufs_.emplace_back(p, p + len);
    return vexa_recv_msg{bufs_.back().data(), static_cast<int>(len), static_cast<int>(len), sender,
                         type};
}

vexa_recv_msg GroupScript::seqno_msg(int sender, vexa_msg_type_t type, int64_t value)
{
    return raw(sender, type, &value, sizeof(value));
}

vexa_group_state_t GroupScript::uuid(int sender, const ov_uuid_t& u)
{
    vexa_recv_msg const m = raw(sender, VEXA_MSG_STATE_UUID, u.data, sizeof(u.data));
    return vexa_group_handle_uuid_msg(&g_, &m);
}

vexa_group_state_t GroupScript::state(int sender, const MemberState& s, const ov_uuid_t& exchange)
{
    ov_uuid_t const   group = uuid_of(s.group), prim = uuid_of(0x77);
    std::string const name  = s.name.empty() ? "node" + std::to_string(sender) : s.name;
    vexa_state_msg* const m = vexa_state_msg_create(
        &exchange, &group, &prim, s.prim_seqno, s.received, s.cached, 3, s.prim, s.current,
        name.c_str(), "127.0.0.1", 2, 10, 4, 0, 0, 0, s.desync_count, s.flags);
    std::vector<uint8_t> bytes(vexa_state_msg_len(m));
    vexa_state_msg_write(bytes.data(), m);
    vexa_state_msg_destroy(m);
    vexa_recv_msg const r = raw(sender, VEXA_MSG_STATE_MSG, bytes.data(), bytes.size());
    return vexa_group_handle_state_msg(&g_, &r);
}

vexa_group_state_t GroupScript::exchange(const std::vector<MemberState>& members)
{
    // The first exchange uses sixteen 0x40 bytes, the next 0x41, so successive exchanges can be
    // told apart.
    ov_uuid_t const x = uuid_of(next_exchange_++);
    uuid(0, x);
    vexa_group_state_t st = g_.state;
    for (size_t i = 0; i < members.size(); ++i) st = state(static_cast<int>(i), members[i], x);
    return st;
}

} // namespace vexa_test
