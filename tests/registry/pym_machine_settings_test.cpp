// The table of the machine's settings: its entries hang together, numbers read as the table
// ranges them, and values round-trip through the settings key, leaving no empty key behind.
#include "registry/pym_machine_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "norvanepym/pym.h"
#include "support/settings_location.h"

namespace settings = pym::settings;

namespace {

// Both lookups, by id and by name, must hand back the address of the very entry being walked, not
// just an equal one. Two entries sharing an id or a name would therefore fail, since a lookup can
// return only one of them.
TEST(MachineSettingsTable, EveryIdHasOneEntryOfAUniqueName) {
    std::set<std::string> names;
    for (const settings::Setting& s : settings::table) {
        EXPECT_EQ(&settings::setting(s.id), &s) << s.name;
        EXPECT_EQ(settings::find(s.name), &s) << s.name;
        EXPECT_TRUE(names.insert(s.name).second) << "twice: " << s.name;
        // The three texts are dereferenced, so they must be non-null as well as non-empty.
        EXPECT_NE(*s.meaning, '\0') << s.name;
        EXPECT_NE(*s.defaultText, '\0') << s.name;
        EXPECT_NE(*s.readBy, '\0') << s.name;
        // Bounds are compared only for the numeric forms; equal bounds pass.
        if (s.form == settings::Form::number || s.form == settings::Form::level) {
            EXPECT_LE(s.minimum, s.maximum) << s.name;
        }
    }
    EXPECT_EQ(settings::find("requesttimeout"), nullptr) << "names are case-sensitive";
    EXPECT_EQ(settings::find(""), nullptr);
}

TEST(MachineSettingsTable, NumbersAreWholeDecimalTextsWithinTheRange) {
    const settings::Setting& timeout = settings::setting(settings::Id::requestTimeout);
    const settings::Setting& ceiling = settings::setting(settings::Id::memoryCeiling);
    struct Case {
        const settings::Setting* setting;
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // Overflow depends on the entry's range. One past the timeout's maximum, 2147483648, gives no
    // value, while one past 64 bits reads as UINT64_MAX for the ceiling. The same kind of overflow
    // is still refused for the timeout, whose range excludes UINT64_MAX. Leading zeros are
    // accepted, so "0001" is 1.
    const Case cases[] = {
        {&timeout, "5000", 5000},
        {&timeout, "1", 1},
        {&timeout, "2147483647", 2147483647},
        {&timeout, "2147483648", std::nullopt},
        {&timeout, "0", std::nullopt},
        {&timeout, "", std::nullopt},
        {&timeout, " 5000", std::nullopt},
        {&timeout, "5000ms", std::nullopt},
        {&timeout, "+5", std::nullopt},
        {&timeout, "-5", std::nullopt},
        {&ceiling, "18446744073709551615", UINT64_MAX},
        {&ceiling, "18446744073709551616", UINT64_MAX},
        {&ceiling, "99999999999999999999", UINT64_MAX},
        {&timeout, "99999999999999999999", std::nullopt},
        {&ceiling, "0001", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings::parseNumber(*c.setting, c.text), c.value)
            << c.setting->name << " '" << c.text << "'";
    EXPECT_EQ(settings::defaultNumber(settings::Id::requestTimeout), 30000u);
    // parseNumber gives UINT64_MAX both for that number itself and for anything larger; fitsDigits
    // tells the two apart. It goes by value, not by text length: the 24 characters with leading
    // zeros fit, the 20 digits ending in 616 do not.
    for (const char* fits : {"18446744073709551615", "000018446744073709551615", "0", "1"})
        EXPECT_TRUE(settings::fitsDigits(fits)) << fits;
    for (const char* past :
         {"18446744073709551616", "99999999999999999999", "100000000000000000000"})
        EXPECT_FALSE(settings::fitsDigits(past)) << past;
}

// GoogleTest builds a new fixture for each test, so each gets its own d_location, which also
// inspects the stored texts without going through the functions under test.
class MachineSettingsKeyTest : public ::testing::Test {
  protected:
    pymtest::SettingsLocation d_location;
};

TEST_F(MachineSettingsKeyTest, ValuesRoundTripAndRemovingTheLastLeavesNoKey) {
    EXPECT_FALSE(settings::read(settings::Id::requestTimeout));
    EXPECT_FALSE(settings::readNumber(settings::Id::requestTimeout));
    ASSERT_EQ(settings::write(settings::Id::requestTimeout, "5000"), 0);
    ASSERT_EQ(settings::write(settings::Id::logLevel, "3"), 0);
    // Checked in the store itself, so that a mistake shared by write and read cannot cancel out.
    EXPECT_EQ(d_location.storedText(settings::subKey, "RequestTimeout"), "5000");
    EXPECT_EQ(settings::read(settings::Id::requestTimeout), "5000");
    EXPECT_EQ(settings::readNumber(settings::Id::requestTimeout), 5000u);

    d_location.setValue("MemoryCeiling", "1G");  // written by hand, past the checks
    // read returns the raw text unchecked; only readNumber parses it, and "1G" is not a whole
    // decimal number.
    EXPECT_EQ(settings::read(settings::Id::memoryCeiling), "1G");
    EXPECT_FALSE(settings::readNumber(settings::Id::memoryCeiling)) << "the default holds";

    // The order matters: LogLevel goes last, so the sub key must outlive the first two removals
    // and disappear only with the third.
    EXPECT_EQ(settings::remove(settings::Id::requestTimeout), 0);
    EXPECT_EQ(settings::remove(settings::Id::memoryCeiling), 0);
    EXPECT_FALSE(settings::read(settings::Id::requestTimeout));
    EXPECT_TRUE(d_location.hasKey(settings::subKey)) << "LogLevel is still set";
    EXPECT_EQ(settings::remove(settings::Id::logLevel), 0);
    EXPECT_FALSE(settings::read(settings::Id::logLevel));
#if !defined(_WIN32)
    EXPECT_FALSE(d_location.hasKey()) << "empty key directories were left";
    EXPECT_FALSE(d_location.hasParentKey());
#endif
}

// What pymctl reaches through the shared library: values by name, copied out only whole.
TEST_F(MachineSettingsKeyTest, ExportedMembersReadWriteAndRemoveByName) {
    // Eight bytes hold "5000" and its terminator, but not the 16 characters of longText below.
    char buffer[8] = "unset";
    EXPECT_EQ(Pym::readSetting("RequestTimeout", buffer, sizeof buffer), -1) << "not set";
    ASSERT_EQ(Pym::writeSetting("RequestTimeout", "5000"), 0);
    EXPECT_EQ(d_location.storedText(settings::subKey, "RequestTimeout"), "5000");
    EXPECT_EQ(Pym::readSetting("RequestTimeout", buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "5000");

    const std::string longText = "sem:1,pym:4,ch:2";  // more than the buffer holds
    ASSERT_EQ(Pym::writeSetting("LogComp", longText.c_str()), 0);
    std::strcpy(buffer, "kept");
    // The full length is returned even when nothing is copied, so a caller can tell how large a
    // buffer to bring.
    EXPECT_EQ(Pym::readSetting("LogComp", buffer, sizeof buffer), int(longText.size()));
    EXPECT_STREQ(buffer, "kept") << "a value that does not fit is not cut";
    EXPECT_EQ(Pym::readSetting("LogComp", nullptr, 0), int(longText.size()));

    struct Refused {
        const char* name;
        int error;
    };
    // Unknown, empty and null names give EINVAL, whereas Path_Pym is refused with EPERM; reading
    // answers -1 for all four.
    for (const Refused& r : {Refused{"requesttimeout", EINVAL}, Refused{"", EINVAL},
                             Refused{nullptr, EINVAL}, Refused{"Path_Pym", EPERM}}) {
        EXPECT_EQ(Pym::writeSetting(r.name, "1"), r.error) << (r.name ? r.name : "null");
        EXPECT_EQ(Pym::readSetting(r.name, buffer, sizeof buffer), -1)
            << (r.name ? r.name : "null");
    }

    // A null text removes the value, and removing it again still returns 0.
    EXPECT_EQ(Pym::writeSetting("RequestTimeout", nullptr), 0);
    EXPECT_EQ(Pym::writeSetting("LogComp", nullptr), 0);
    EXPECT_EQ(Pym::writeSetting("LogComp", nullptr), 0) << "removing what is not set";
    EXPECT_FALSE(settings::read(settings::Id::requestTimeout));

    // A first call without a buffer asks for the length, which leaves out the terminator, hence
    // the extra byte.
    const int length = Pym::settingsLocation(nullptr, 0);
    std::string location(static_cast<std::size_t>(length) + 1, '\0');
    EXPECT_EQ(Pym::settingsLocation(location.data(), std::uint32_t(location.size())), length);
    // Drops the terminator, which would otherwise count as a character and make the comparison
    // fail.
    location.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(location, settings::location());
}

}  // namespace
