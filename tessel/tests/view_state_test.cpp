// The saved primary-view file: write, read, remove, and damaged files.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "log_capture.hpp"
#include "ov_logger.hpp"
#include "temp_dir.hpp"
#include "tessel/view.hpp"

namespace tessel {
namespace {

// Gives each test a temporary directory of its own and points base_dir there, so the state file
// never meets that of another test.
class ViewStateTest : public ::testing::Test {
protected:
    ViewStateTest()
    {
        conf_.add("base_dir", dir_.path());
    }

    // Fills all four lists, with segments that differ, so a round trip that loses a list or a
    // segment shows up.
    View sample_view() const
    {
        View v(3, ViewId(V_PRIM, a_, 17), true);
        v.add_member(a_, 0);
        v.add_member(b_, 2);
        v.add_joined(b_, 2);
        v.add_left(c_, 1);
        v.add_partitioned(c_, 1);
        return v;
    }

    std::string read_bytes() const
    {
        // Reads raw characters without skipping white space, so sizes and positions match the
        // file. A missing file gives an empty string.
        std::ifstream f(ViewState::get_viewstate_file_name(conf_), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void write_bytes(const std::string& s) const
    {
        std::ofstream f(ViewState::get_viewstate_file_name(conf_), std::ios::binary | std::ios::trunc);
        f << s;
    }

    orv_testing::TempDir dir_;
    ov::Config           conf_;
    const UUID           a_{nullptr, 0}, b_{nullptr, 0}, c_{nullptr, 0};
};

TEST_F(ViewStateTest, FileName)
{
    EXPECT_EQ(dir_.path() + "/orvview.dat", ViewState::get_viewstate_file_name(conf_));
    ov::Config unset;
    EXPECT_EQ("./orvview.dat", ViewState::get_viewstate_file_name(unset));
    // A key that is registered but has no value must fall back to the current directory, just like
    // an unknown key.
    unset.add("base_dir");
    EXPECT_EQ("./orvview.dat", ViewState::get_viewstate_file_name(unset));
}

TEST_F(ViewStateTest, WriteReadRemove)
{
    UUID       uuid(a_);
    View       view(sample_view());
    ViewState(uuid, view, conf_).write_file();

    UUID      got_uuid;
    View      got_view;
    // The reader works on the caller's variables, so each successful read_file() shows in got_uuid
    // and got_view.
    ViewState vs(got_uuid, got_view, conf_);
    ASSERT_TRUE(vs.read_file());
    EXPECT_EQ(a_, got_uuid);
    EXPECT_EQ(view, got_view);
    EXPECT_EQ(3, got_view.version());
    EXPECT_TRUE(got_view.is_bootstrap());

    // A second write replaces the file.
    View next(1, ViewId(V_PRIM, b_, 18));
    next.add_member(b_, 0);
    ViewState(uuid, next, conf_).write_file();
    // got_view still holds the first view here, so equality also shows that its old members are
    // gone.
    ASSERT_TRUE(vs.read_file());
    EXPECT_EQ(next, got_view);

    ViewState::remove_file(conf_);
    EXPECT_FALSE(vs.read_file());
    ViewState::remove_file(conf_); // absent: no error
}

TEST_F(ViewStateTest, DamagedFilesAreRefused)
{
    UUID uuid(a_);
    View view(sample_view());
    ViewState(uuid, view, conf_).write_file();
    const std::string good = read_bytes();
    // More than 20 bytes guarantees that the fixed cuts at 0, 3 and 11 really shorten the file.
    ASSERT_GT(good.size(), 20u);

    std::vector<std::string> bad;
    for (size_t n : {size_t(0), size_t(3), size_t(11), good.size() / 2, good.size() - 1}) {
        bad.push_back(good.substr(0, n)); // truncated
    }
    for (size_t i = 0; i < good.size(); ++i) {
        std::string s(good);
        // For example, a (0x61) becomes q (0x71), which may still parse, so the reader cannot rely
        // on the format alone.
        s[i] = static_cast<char>(s[i] ^ 0x10); // one flipped bit anywhere
        bad.push_back(s);
    }
    bad.push_back(good + "x"); // trailing garbage

    orv_testing::LogCapture logs;
    for (const std::string& s : bad) {
        write_bytes(s);
        // The targets start with values of their own, so a failed read that had stored even part
        // of its result would be noticed.
        UUID got_uuid(c_);
        View got_view(7, ViewId(V_REG, c_, 1));
        const View before(got_view);
        ViewState vs(got_uuid, got_view, conf_);
        EXPECT_FALSE(vs.read_file()) << s.size();
        EXPECT_EQ(c_, got_uuid);
        EXPECT_EQ(before, got_view);
    }
    // Each damaged file must give exactly one warning; a silent refusal or a doubled message
    // breaks the count.
    EXPECT_EQ(bad.size(), logs.count(ov::LOG_WARN, "is damaged or unreadable"));
}

TEST_F(ViewStateTest, WriteFailureIsReported)
{
    ov::Config missing;
    // The directory does not exist and is not created, so the system's ENOENT must reach the
    // caller.
    missing.add("base_dir", dir_.path() + "/no/such/dir");
    UUID uuid(a_);
    View view(sample_view());
    try {
        ViewState(uuid, view, missing).write_file();
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ENOENT, e.get_errno());
    }
}

} // namespace
} // namespace tessel
