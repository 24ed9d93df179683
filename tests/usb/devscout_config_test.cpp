// devscout's configuration parser, device matching and line formats.
#include <gtest/gtest.h>

#include "usb/devscout/devscout_config.h"
#include "usb/devscout/enumerator.h"
#include "usb/devscout/line_output.h"

using namespace devscout;

namespace {

// The list comes back even when the parser refuses the text, so a test can also check what a
// failed parse left in it.
CfgList parse(const std::string &text, bool *ok = nullptr) {
    CfgList l;
    bool r = parse_cfg_text(text, l);
    if (ok) *ok = r;
    return l;
}

}  // namespace

// Keywords match in either case and after leading blanks. A Set line acts on what precedes it:
// after a bare Device it fills that entry's defaults, after a Config line it fills that rule. So
// "two" lands in rules[0] and "stor" in rules[1].
TEST(DevscoutConfig, ParsesEntriesFlagsRulesAndTags) {
    auto l = parse("# comment\n"
                   "  Device vid=0781,did=55AB1,ser=SN*\n"
                   "Ignore\n"
                   "nomsSTRING\n"
                   "Set usr_spec_id=def,inc_usr_spec_id=x\n"
                   "Device vid=abcd did=*\n"
                   "NoConfig\n"
                   "Config num=2\n"
                   "Set usr_spec_id=two\n"
                   "Config class=08,subclass=06\n"
                   "Set inc_usr_spec_id=stor\n");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].vid, "0781");
    // Five digits go in, "55AB1", and four come back in lower case.
    EXPECT_EQ(l[0].did, "55ab");
    EXPECT_EQ(l[0].ser, "SN*");
    EXPECT_EQ(l[0].flags, kIgnore | kNoMSString);
    EXPECT_EQ(l[0].nrules, 0);
    EXPECT_EQ(l[0].defaults.usr_spec_id, "def");
    EXPECT_EQ(l[0].defaults.inc_usr_spec_id, "x");
    EXPECT_EQ(l[1].flags, kNoConfig);
    ASSERT_EQ(l[1].nrules, 2);
    EXPECT_TRUE(l[1].rules[0].has_num);
    EXPECT_EQ(l[1].rules[0].num, 2);
    EXPECT_EQ(l[1].rules[0].usr_spec_id, "two");
    EXPECT_TRUE(l[1].rules[1].has_class && l[1].rules[1].has_subclass);
    // "08" has to give 8; a parse that detects the base from a leading zero would take it as octal
    // and stop at 0.
    EXPECT_EQ(l[1].rules[1].cls, 8);
    EXPECT_EQ(l[1].rules[1].subclass, 6);
    EXPECT_EQ(l[1].rules[1].inc_usr_spec_id, "stor");
}

TEST(DevscoutConfig, SpaceInSetValueDiscardsEverything) {
    // Pairs are separated by '=' or ',' only, so a blank between two pairs is inside a value.
    for (const char *set : {"Set usr_spec_id=a b\n", "Set usr_spec_id=a inc_usr_spec_id=b\n", "Set inc_usr_spec_id=\tx\n"}) {
        bool ok = true;
        // The faulty Set stands between two good Device lines, so an empty list shows that the
        // entry already parsed is dropped too.
        auto l = parse(std::string("Device vid=1111\n") + set + "Device vid=2222\n", &ok);
        EXPECT_FALSE(ok) << set;
        EXPECT_TRUE(l.empty()) << set;
    }
}

TEST(DevscoutConfig, PrefixKeywordsAndLimits) {
    struct Case {
        const char *text;
        size_t entries;
        int rules;
        uint32_t flags;
    } cases[] = {
        // Lines before the first Device have nothing to act on.
        {"Ignore\nConfig num=1\nDevice vid=1\n", 1, 0, 0},
        // "Devices" starts an entry, "Ignored" sets Ignore, "Settings" is taken as Set.
        {"Devices vid=1\nIgnored\nSettings usr_spec_id=z\n", 1, 0, kIgnore},
        // A fifth Config rule is ignored; a Config line without keys is no rule.
        {"Device\nConfig num=1\nConfig\nConfig num=2\nConfig num=3\nConfig num=4\nConfig num=5\n", 1, 4, 0},
    };
    for (auto &c : cases) {
        auto l = parse(c.text);
        ASSERT_EQ(l.size(), c.entries) << c.text;
        EXPECT_EQ(l[0].nrules, c.rules) << c.text;
        EXPECT_EQ(l[0].flags, c.flags) << c.text;
    }
    // Tags are cut at 40 and 256 characters.
    auto l = parse("Device\nSet usr_spec_id=" + std::string(50, 'u') + "\nSet inc_usr_spec_id=" + std::string(300, 'i'));
    // The text ends without a newline, so this also needs an unterminated last line to be parsed.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].defaults.usr_spec_id.size(), kUsrSpecIdMax);
    EXPECT_EQ(l[0].defaults.inc_usr_spec_id.size(), kIncUsrSpecIdMax);
}

TEST(DevscoutConfig, FindDeviceMatchesEachEntryOnItsOwn) {
    // The Ignore line changes nothing for the lookup: entry 2 is still returned, and acting on its
    // flag is left to the caller.
    auto l = parse("Device vid=aaaa,did=1111\n"
                   "Device vid=bbbb,did=2222\n"
                   "Device vid=cccc,did=*\nIgnore\n"
                   "Device vid=dddd,ser=S1*\n"
                   "Device did=9999\n");
    struct Case {
        uint16_t vid, did;
        const char *serial;
        int entry;  // index, -1 none
    } cases[] = {
        {0xaaaa, 0x1111, nullptr, 0},
        {0xaaaa, 0x2222, nullptr, -1},  // vendor A with device Y does not cross-match
        {0xbbbb, 0x2222, nullptr, 1},
        {0xcccc, 0x4242, nullptr, 2},
        {0xdddd, 0x0001, "S123", 3},
        {0xdddd, 0x0001, "X123", -1},
        {0xdddd, 0x0001, nullptr, 3},   // no serial number to test: the pattern is not applied
        {0x1234, 0x9999, nullptr, 4},   // an empty vendor pattern matches all
    };
    for (auto &c : cases) {
        // The device comes before the vendor here, the reverse of the order in Case; both are
        // uint16_t, so a swap would still compile.
        const enum_dev_cfg *e = find_device(&l, c.did, c.vid, c.serial);
        // The result points into the list, so subtracting data() gives the index, and the list
        // must outlive the pointer.
        EXPECT_EQ(e ? int(e - l.data()) : -1, c.entry) << std::hex << c.vid << ":" << c.did;
    }
    EXPECT_EQ(find_device(nullptr, 1, 1, nullptr), nullptr);
}

TEST(DevscoutLines, DeviceLineGolden) {
    std::string usr = "stick", inc = "umass";
    LineFields f{};
    // The interface takes the low byte and the address sits above it: address 2 with interface 0
    // gives 0x0200.
    f.removal_id = removal_id(0, 2, 0);
    f.vendor = 0x2345, f.device = 0x2;
    f.cls = 8, f.subclass = 6, f.protocol = 0x50, f.bus = 0, f.addr = 2, f.iface = 0;
    f.release = 0x200, f.cfg = 2, f.num_iface = 1;
    // LineFields holds pointers, so both strings must live until the line is formatted. The number
    // is appended to the second tag, giving umass3.
    f.usr_spec_id = &usr;
    f.inc_usr_spec_id = &inc;
    f.inc_number = 3;
    EXPECT_EQ(format_device_line(f),
              "removal_id=0x0200 bus=usb ven=2345 dev=0002 class=08 subclass=06 proto=50 busno=00 devno=02 iface=00 "
              "rev=200 cfg=02 num_iface=1 usr_spec_id=stick inc_usr_spec_id=umass3");
    f.usr_spec_id = f.inc_usr_spec_id = nullptr;
    f.ms.found = true;
    f.ms.vendor_code = 0x54;
    f.ms.compat = {'M', 'T', 'P', 0, 0, 0, 0, 0};
    f.ms.subcompat = {1, 0xff, 0, 0, 0, 0, 0, 0};
    // The part up to and including "num_iface=1 " is 128 characters long, so the cut starts at the
    // MS fields. The offset moves if an earlier field changes its width, such as rev, which is not
    // zero-padded.
    EXPECT_EQ(format_device_line(f).substr(128), "msven=54 mscomp=MTP mssubcomp=01ff000000000000");
}

// One unprintable byte, or a zero before a later letter, turns the full eight bytes into hex
// digits.
TEST(DevscoutLines, MsIdPrintableOnlyWhenZeroPadded) {
    EXPECT_EQ(format_ms_id({'M', 'T', 'P', 0, 0, 0, 0, 0}), "MTP");
    EXPECT_EQ(format_ms_id({0, 0, 0, 0, 0, 0, 0, 0}), "");
    EXPECT_EQ(format_ms_id({'M', 0, 'P', 0, 0, 0, 0, 0}), "4d00500000000000");
    EXPECT_EQ(format_ms_id({'W', 'I', 'N', 'U', 'S', 'B', 0x07, 0}), "57494e5553420700");
}

TEST(DevscoutLines, LinesAreCutAt1022Characters) {
    EXPECT_EQ(format_line('d', 42, "abc"), "d42 abc\n");
    std::string l = format_line('E', 7, std::string(2000, 'x'));
    // The limit covers the prefix "E7 " as well as the text; only the newline comes on top.
    EXPECT_EQ(l.size(), kMaxLine + 1);
    EXPECT_EQ(l.back(), '\n');
}
