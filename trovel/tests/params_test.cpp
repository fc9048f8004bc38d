// Tests of the cache's configuration keys: registration with defaults, the directory and
// ring-buffer name rules against the data directory, integer and boolean reading, and
// the refusal of page sizes a page cannot have.

#include "trovel_params.hpp"

#include "ov_config.hpp"
#include "ov_exception.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace trovel;

// Spelled out as literals instead of using the library's constants, so that a changed key name or
// default fails the test. The order must match the constants array below, which is compared by
// index.
const std::vector<std::pair<std::string, std::string>> DEFAULTS = {
    {"trovel.dir", ""},
    {"trovel.name", "orvane.cache"},
    {"trovel.mem_size", "0"},
    {"trovel.size", "128M"},
    {"trovel.page_size", "128M"},
    {"trovel.keep_pages_size", "0"},
    {"trovel.keep_pages_count", "0"},
    {"trovel.recover", "no"},
    {"trovel.freeze_purge_at_seqno", "-1"},
};

TEST(TrovelParams, RegistersTheNineKeysWithDefaults)
{
    const std::pair<const std::string&, const std::string&> constants[] = {
        {TROVEL_PARAMS_DIR, TROVEL_DEFAULT_DIR},
        {TROVEL_PARAMS_RB_NAME, TROVEL_DEFAULT_RB_NAME},
        {TROVEL_PARAMS_MEM_SIZE, TROVEL_DEFAULT_MEM_SIZE},
        {TROVEL_PARAMS_RB_SIZE, TROVEL_DEFAULT_RB_SIZE},
        {TROVEL_PARAMS_PAGE_SIZE, TROVEL_DEFAULT_PAGE_SIZE},
        {TROVEL_PARAMS_KEEP_PAGES_SIZE, TROVEL_DEFAULT_KEEP_PAGES_SIZE},
        {TROVEL_PARAMS_KEEP_PAGES_COUNT, TROVEL_DEFAULT_KEEP_PAGES_COUNT},
        {TROVEL_PARAMS_RECOVER, TROVEL_DEFAULT_RECOVER},
        {TROVEL_PARAMS_FREEZE_PURGE_SEQNO, TROVEL_DEFAULT_FREEZE_PURGE_SEQNO},
    };
    // Has to be an ASSERT: the loop below indexes both tables with one counter and would run past
    // the shorter one.
    ASSERT_EQ(DEFAULTS.size(), sizeof(constants) / sizeof(constants[0]));
    for (size_t i = 0; i < DEFAULTS.size(); ++i) {
        EXPECT_EQ(DEFAULTS[i].first, constants[i].first);
        EXPECT_EQ(DEFAULTS[i].second, constants[i].second);
    }

    ov::Config config;
    config.add("trovel.size", "1G"); // registered earlier: keeps its entry
    TrovelParams::register_params(config);

    // The key added beforehand is not counted twice, so the total is still nine.
    EXPECT_EQ(DEFAULTS.size(), config.params().size());
    for (const auto& kv : DEFAULTS) {
        ASSERT_TRUE(config.has(kv.first)) << kv.first;
        EXPECT_TRUE(config.is_set(kv.first)) << kv.first;
        EXPECT_EQ(kv.first == "trovel.size" ? "1G" : kv.second, config.get(kv.first));
    }
}

TEST(TrovelParams, DefaultsRead)
{
    ov::Config config;
    TrovelParams::register_params(config);
    // An empty data directory leaves the directory empty and the file name without a prefix.
    TrovelParams const p(config, "");

    EXPECT_EQ("", p.dir_name());
    EXPECT_EQ("orvane.cache", p.rb_name());
    EXPECT_EQ(0U, p.mem_size());
    EXPECT_EQ(128U << 20, p.rb_size());
    EXPECT_EQ(128U << 20, p.page_size());
    EXPECT_EQ(0U, p.keep_pages_size());
    EXPECT_EQ(0U, p.keep_pages_count());
    EXPECT_EQ(0, p.debug());
    EXPECT_FALSE(p.recover());
    EXPECT_EQ(-1, p.freeze_purge_at_seqno());
    // A freeze point of -1 means no freeze, so even a high seqno may be purged.
    EXPECT_FALSE(p.skip_purge(1000000));
}

TEST(TrovelParams, DirectoryAndNameRules)
{
    struct Case {
        const char* dir;      // null: default
        const char* name;     // null: default
        const char* data_dir;
        const char* want_dir;
        const char* want_name;
    };
    // A configured directory wins over the data directory. A name that starts with a slash is kept
    // whole; any other gets the directory and a slash in front, unless the directory is empty. The
    // slash is added without looking at the directory's end, hence "/cache/" and "rb" give
    // "/cache//rb".
    Case const cases[] = {
        {nullptr, nullptr, "/var/lib/db", "/var/lib/db", "/var/lib/db/orvane.cache"},
        {"/cache", "/abs/file", "/var/lib/db", "/cache", "/abs/file"},
        {"/cache", nullptr, "/var/lib/db", "/cache", "/cache/orvane.cache"},
        {nullptr, "rb.cache", "/data", "/data", "/data/rb.cache"},
        {nullptr, nullptr, "", "", "orvane.cache"},
        {"/cache/", "rb", "", "/cache/", "/cache//rb"},
    };
    for (const Case& c : cases) {
        ov::Config config;
        TrovelParams::register_params(config);
        // A null leaves the registered default in place, which differs from setting the key to an
        // empty string.
        if (c.dir) config.set("trovel.dir", c.dir);
        if (c.name) config.set("trovel.name", c.name);

        // The constructor also writes the resolved directory and name back into config, which is
        // why the registry is checked as well.
        TrovelParams const p(config, c.data_dir);
        EXPECT_EQ(c.want_dir, p.dir_name()) << c.data_dir;
        EXPECT_EQ(c.want_name, p.rb_name()) << c.data_dir;
        // Later readers of the registry see what is in use.
        EXPECT_EQ(c.want_dir, config.get("trovel.dir"));
        EXPECT_EQ(c.want_name, config.get("trovel.name"));
    }
}

TEST(TrovelParams, TypedValues)
{
    // Integers may be hexadecimal and carry a suffix in powers of 1024: "0x100" reads as 256 and
    // "3K" as 3 * 1024 = 3072.
    ov::Config config;
    TrovelParams::register_params(config);
    config.set("trovel.size", "1G");
    config.set("trovel.mem_size", "0x100");
    config.set("trovel.keep_pages_size", "3K");
    config.set("trovel.keep_pages_count", "5");
    config.set("trovel.recover", "yes");
    config.set("trovel.freeze_purge_at_seqno", "250");
    // 2^32 - 1, the largest page size accepted; "4G" is one more and is refused in the next test.
    config.set("trovel.page_size", "4294967295");

    TrovelParams p(config, "");
    EXPECT_EQ(1073741824U, p.rb_size());
    EXPECT_EQ(256U, p.mem_size());
    EXPECT_EQ(3072U, p.keep_pages_size());
    EXPECT_EQ(5U, p.keep_pages_count());
    EXPECT_TRUE(p.recover());
    EXPECT_EQ(4294967295U, p.page_size());
    // The freeze point belongs to the protected range: 249 may be purged, 250 may not.
    EXPECT_FALSE(p.skip_purge(249));
    EXPECT_TRUE(p.skip_purge(250));

    p.freeze_purge_at_seqno(-1);
    EXPECT_FALSE(p.skip_purge(250));
}

TEST(TrovelParams, BadValuesAreRefused)
{
    struct Case {
        const char* key;
        const char* value;
        const char* text; // expected at the start of the message
    };
    // Two kinds of refusal. "for integer type" means the text could not be read as a number, which
    // includes a number too large once its suffix is applied. "for trovel.page_size" means it was
    // read but lies outside 0 to 2^32 - 1, as "4G" = 4294967296 does.
    Case const cases[] = {
        {"trovel.size", "1.5G", "Invalid value '1.5G' for integer type."},
        {"trovel.size", "12Q", "Invalid value '12Q' for integer type."},
        {"trovel.size", "", "Invalid value '' for integer type."},
        {"trovel.mem_size", "99999999999T", "Invalid value '99999999999T' for integer type."},
        {"trovel.recover", "maybe", "Invalid value 'maybe' for boolean type."},
        {"trovel.freeze_purge_at_seqno", "x", "Invalid value 'x' for integer type."},
        {"trovel.page_size", "4G", "Invalid value '4G' for trovel.page_size"},
        {"trovel.page_size", "-1", "Invalid value '-1' for trovel.page_size"},
        {"trovel.page_size", "5T", "Invalid value '5T' for trovel.page_size"},
    };
    for (const Case& c : cases) {
        ov::Config config;
        TrovelParams::register_params(config);
        // Outside the try block because the registry takes any string; the value is judged when
        // TrovelParams reads it.
        config.set(c.key, c.value);
        try {
            TrovelParams const p(config, "");
            // Records the failure and lets the remaining rows run. A plain EXPECT_THROW would not
            // give access to the errno and the text checked below.
            ADD_FAILURE() << c.key << "=" << c.value << " accepted";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EINVAL, e.get_errno()) << c.value;
            EXPECT_EQ(0U, std::string(e.what()).find(c.text)) << e.what();
        }
    }
}

TEST(TrovelParams, MissingKeysAreNotFound)
{
    ov::Config config;
    // An empty registry: the keys were not registered at all, which is a different error from a
    // key that is registered without a value.
    EXPECT_THROW(TrovelParams(config, "/data"), ov::NotFound);

    ov::Config unset;
    TrovelParams::register_params(unset);
    // Copies the registered defaults but leaves one key without a value, so that key alone can
    // cause the NotSet.
    ov::Config partial;
    for (const auto& kv : unset.params()) {
        if (kv.first == "trovel.recover") {
            partial.add(kv.first); // registered without a value
        } else {
            partial.add(kv.first, kv.second.value());
        }
    }
    EXPECT_THROW(TrovelParams(partial, ""), ov::NotSet);
}

TEST(TrovelParams, PageSizeRange)
{
    EXPECT_EQ(0U, TrovelParams::parse_page_size("0"));
    EXPECT_EQ(4294967295U, TrovelParams::parse_page_size("4294967295"));
    EXPECT_EQ(4096U, TrovelParams::parse_page_size("4K"));
    // One past the upper limit, a negative number, and a suffix that cannot be read. All three
    // must give the same errno.
    for (const char* bad : {"4294967296", "-4K", "12Q"}) {
        try {
            TrovelParams::parse_page_size(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EINVAL, e.get_errno()) << bad;
        }
    }

    ov::Config config;
    TrovelParams::register_params(config);
    TrovelParams p(config, "");
    try {
        // Calls the setter with a number, so the range check is shown to hold without any text
        // parsing. The shift needs a size_t wider than 32 bits.
        p.page_size(size_t(1) << 32);
        ADD_FAILURE() << "4 GiB accepted";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
    }
    // The refused call must leave the earlier page size, here the default of 128M, unchanged.
    EXPECT_EQ(128U << 20, p.page_size());
    p.page_size(4096);
    EXPECT_EQ(4096U, p.page_size());
}

} // namespace
