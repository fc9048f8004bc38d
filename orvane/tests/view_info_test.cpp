/*
 * Checks how a raw configuration action becomes an xelt_view_info_t. make_conf() lays out an
 * action in memory, create() passes it to orvane_view_info_create() with or without its size, and
 * the tests compare the resulting view. The member texts are read one after another from a packed
 * area, so the cases concentrate on where each text ends, where it is cut, and where the action
 * itself ends. Views are heap blocks that the caller frees.
 */
#include "orvane_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ov_exception.hpp"
#include "ov_uuid.hpp"

namespace {

struct Member {
    std::string id, name, incoming;
};

// A configuration action as the group service lays it out.
std::vector<char> make_conf(int64_t conf_id, const std::vector<Member>& members,
                            vexa_node_state_t my_state = VEXA_NODE_STATE_SYNCED)
{
    std::vector<char> buf(sizeof(vexa_act_conf));
    std::string       data;
    for (const Member& m : members) {
        data += m.id + '\0' + m.name + '\0' + m.incoming + '\0';
        // Eight 0xff bytes stand for the cached seqno that ends each record, -1 when read as a
        // signed number.
        data.append(8, '\xff');
    }
    // Four spare bytes follow the last record. The short-action test below counts on them when it
    // cuts the buffer.
    buf.resize(offsetof(vexa_act_conf, data) + data.size() + 4);
    // Taken only after the resize, which may move the buffer.
    vexa_act_conf* c = reinterpret_cast<vexa_act_conf*>(buf.data());
    c->seqno    = 77;
    c->conf_id  = conf_id;
    std::memset(c->uuid.data, 0xab, 16);
    c->memb_num       = long(members.size());
    // An action without members has no own index either.
    c->my_idx         = members.empty() ? -1 : 0;
    c->my_state       = my_state;
    c->repl_proto_ver = 9;
    c->appl_proto_ver = 4;
    std::memcpy(c->data, data.data(), data.size());
    return buf;
}

// Views are released with free(), so the default deleter of unique_ptr would be wrong.
struct Freer {
    void operator()(void* p) const { std::free(p); }
};
typedef std::unique_ptr<xelt_view_info_t, Freer> View;

const char* const kId = "a1b2c3d4-0001-11ef-8000-0123456789ab";

// With `bounded` false the length is left out, and the parser has to rely on the member count and
// the terminators alone.
View create(const std::vector<char>& buf, bool st = false, bool bounded = true)
{
    const vexa_act_conf* c = reinterpret_cast<const vexa_act_conf*>(buf.data());
    return View(bounded ? orvane_view_info_create(c, st, buf.size())
                        : orvane_view_info_create(c, st));
}

TEST(ViewInfo, PrimaryAndNonPrimary)
{
    struct Case {
        int64_t            conf_id;
        xelt_view_status_t status;
    };
    for (const Case& k : {Case{-1, XELT_VIEW_NON_PRIMARY}, Case{5, XELT_VIEW_PRIMARY}}) {
        auto buf = make_conf(k.conf_id, {{kId, "n1", "10.0.0.1"}});
        View v   = create(buf, true);
        ASSERT_TRUE(v);
        EXPECT_EQ(k.conf_id, v->view);
        EXPECT_EQ(k.status, v->status);
        EXPECT_TRUE(v->state_gap);
        EXPECT_EQ(77, v->state_id.seqno);
        // Looking at the last byte shows that the whole UUID was copied.
        EXPECT_EQ(0xab, v->state_id.uuid.data[15]);
        EXPECT_EQ(0, v->my_idx);
        EXPECT_EQ(1, v->memb_num);
        EXPECT_EQ(4, v->proto_ver);
        ov_uuid_t id;
        ov_uuid_from_string(kId, id);
        EXPECT_EQ(0, std::memcmp(id.data, v->members[0].id.data, 16));
        EXPECT_STREQ("n1", v->members[0].name);
        EXPECT_STREQ("10.0.0.1", v->members[0].incoming);
    }
}

TEST(ViewInfo, LongTextsAreCut)
{
    std::string const name(40, 'n'), addr(300, 'a');
    auto buf = make_conf(1, {{kId, name, addr}, {kId, "second", "b"}});
    View v   = create(buf, false, false);
    ASSERT_TRUE(v);
    // 40 characters become 31 and 300 become 255, which leaves one place for the terminator.
    EXPECT_EQ(name.substr(0, 31), v->members[0].name);
    EXPECT_EQ(addr.substr(0, 255), v->members[0].incoming);
    // The second member proves that parsing goes on after the real end of the long texts and not
    // at the point where they were cut.
    EXPECT_STREQ("second", v->members[1].name);
    EXPECT_STREQ("b", v->members[1].incoming);
}

TEST(ViewInfo, NoMembersAndTheFinalView)
{
    auto buf = make_conf(-1, {});
    View v   = create(buf);
    ASSERT_TRUE(v);
    EXPECT_EQ(0, v->memb_num);
    EXPECT_EQ(-1, v->my_idx);
    EXPECT_EQ(sizeof(xelt_view_info_t), orvane_view_info_size(0));

    // A null action gives the final view: undefined state, no members, and no gap even though the
    // second argument asks for one.
    View f(orvane_view_info_create(nullptr, true));
    ASSERT_TRUE(f);
    EXPECT_EQ(0, f->state_id.seqno);
    EXPECT_EQ(0, std::memcmp(f->state_id.uuid.data, XELT_UUID_UNDEFINED.data, 16));
    EXPECT_EQ(-1, f->view);
    EXPECT_EQ(XELT_VIEW_NON_PRIMARY, f->status);
    EXPECT_FALSE(f->state_gap);
    EXPECT_EQ(-1, f->my_idx);
    EXPECT_EQ(0, f->memb_num);
    EXPECT_EQ(-1, f->proto_ver);
}

TEST(ViewInfo, BadMemberIdAndShortActionThrow)
{
    auto bad = make_conf(1, {{"not-a-uuid", "n", "a"}});
    EXPECT_THROW(create(bad), ov::UUIDScanException);

    // Two members announced, the second record cut off in the middle.
    auto buf = make_conf(1, {{kId, "n1", "a1"}, {kId, "n2", "a2"}});
    // Takes off the four spare bytes and the eight of the second cached seqno. All texts are still
    // complete, so only a check against the length can notice.
    buf.resize(buf.size() - 12);
    try {
        create(buf);
        FAIL() << "read past the action";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
    }
}

TEST(ViewInfo, CopyHoldsEveryMember)
{
    auto buf = make_conf(3, {{kId, "n1", "a1"}, {kId, "n2", "a2"}});
    View v   = create(buf);
    View c(orvane_view_info_copy(v.get()));
    ASSERT_TRUE(c);
    // Comparing the size for two members covers the array behind the fixed part, not just the
    // structure itself.
    EXPECT_EQ(0, std::memcmp(v.get(), c.get(), orvane_view_info_size(2)));
    EXPECT_STREQ("n2", c->members[1].name);
}

} // namespace
