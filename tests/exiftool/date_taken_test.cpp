/*
 * Table-driven tests of date-taken parsing. Each ExifTool date text goes through parse_date_taken,
 * and the local part and optional zone offset are compared with the expected text; a null expected
 * local means the text must be rejected. Further tests check the zone-offset rule alone, the
 * wall_clock reader with chosen separators, the strict DateTakenLocal type, and the JSON forms of
 * parsed and foreign values.
 */
#include "exiftool/date_taken.hpp"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// One row of the parse table. The parsed texts are compared against these C strings.
struct DateCase {
    const char* text;
    const char* local;  // nullptr: not a date
    const char* offset;  // nullptr: no offset
};

// The accepted shape is a colon-separated date, one space, the time, and an optional fraction of
// at least one digit, which is dropped. It may end in upper-case Z or a signed hh:mm offset with
// no blank before it. Z comes out as "+00:00", while "-00:00" is kept as written. For example,
// "2024:05:01 10:20:30.123+02:00" gives local "2024-05-01T10:20:30" and offset "+02:00".
TEST(DateTaken, ParsesExifToolDateTexts) {
    const DateCase cases[] = {
        {"2024:05:01 10:20:30", "2024-05-01T10:20:30", nullptr},
        {"2024:05:01 10:20:30Z", "2024-05-01T10:20:30", "+00:00"},
        {"2024:05:01 10:20:30-05:30", "2024-05-01T10:20:30", "-05:30"},
        {"2024:05:01 10:20:30.123+02:00", "2024-05-01T10:20:30", "+02:00"},
        {"2024:05:01 10:20:30.5", "2024-05-01T10:20:30", nullptr},
        {"2024:05:01 10:20:30-00:00", "2024-05-01T10:20:30", "-00:00"},
        // Leap years: divisible by 4 and not by 100, or by 400; year 0 is one.
        {"2024:02:29 12:00:00", "2024-02-29T12:00:00", nullptr},
        {"2000:02:29 00:00:00", "2000-02-29T00:00:00", nullptr},
        {"0000:02:29 00:00:00", "0000-02-29T00:00:00", nullptr},
        {"9999:12:31 23:59:59", "9999-12-31T23:59:59", nullptr},
        {"2023:02:29 12:00:00", nullptr, nullptr},
        {"1900:02:29 00:00:00", nullptr, nullptr},
        {"2024:04:31 10:00:00", nullptr, nullptr},
        {"2024:13:01 10:00:00", nullptr, nullptr},
        {"2024:00:10 10:00:00", nullptr, nullptr},
        {"2024:01:00 10:00:00", nullptr, nullptr},
        {"2024:01:01 24:00:00", nullptr, nullptr},
        {"2024:01:01 10:60:00", nullptr, nullptr},
        {"2024:01:01 10:00:60", nullptr, nullptr},
        {"2024:05:01 10:20:30.", nullptr, nullptr},
        {"2024:05:01 10:20:30.x", nullptr, nullptr},
        {"2024:05:01 10:20:30 +02:00", nullptr, nullptr},
        {"2024:05:01 10:20:30+2:00", nullptr, nullptr},
        {"2024:05:01 10:20:30+24:00", nullptr, nullptr},
        {"2024:05:01 10:20:30z", nullptr, nullptr},
        {"2024-05-01 10:20:30", nullptr, nullptr},
        {"2024:05:01 10:20", nullptr, nullptr},
        {"2024:05:01T10:20:30", nullptr, nullptr},
        {"202a:05:01 10:20:30", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    // One loop covers every row, so SCOPED_TRACE labels any failed expectation with its input
    // text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = date_taken::parse_date_taken(c.text);
        // A null local means the text must give no value at all, and the row's offset column is
        // then ignored.
        if (!c.local) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        // ASSERT ends this row before parsed is dereferenced if a value was expected but none came
        // back.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->local.text(), c.local);
        if (c.offset) {
            ASSERT_TRUE(parsed->zone_offset.has_value());
            EXPECT_EQ(parsed->zone_offset->text(), c.offset);
        } else {
            EXPECT_FALSE(parsed->zone_offset.has_value());
        }
    }
}

// An offset must be exactly a sign, two hour digits below 24, a colon and two minute digits below
// 60, with no blanks around it. "Z" is refused here although parse_date_taken accepts it, so the
// full parse must handle Z on its own.
TEST(DateTaken, ZoneOffsetRule) {
    for (const char* good : {"+23:59", "-00:00", "+00:00", "-12:30"}) {
        auto offset = date_taken::parse_zone_offset(good);
        ASSERT_TRUE(offset.has_value()) << good;
        // For every accepted offset, text() gives back the input unchanged, "-00:00" included.
        EXPECT_EQ(offset->text(), good);
    }
    for (const char* bad : {"Z", "+5:30", "+24:00", "+05:60", "+0530", "05:30", " +05:30", "+05:30 ", "", "*05:30"}) {
        EXPECT_FALSE(date_taken::parse_zone_offset(bad).has_value()) << bad;
    }
}

// wall_clock reads only the first 19 bytes, so trailing text is ignored. Both separators are
// arguments: the same text fails when ':' and ' ' are asked for, and an 18-byte text fails.
TEST(DateTaken, WallClockLooksAtNineteenBytesWithTheGivenSeparators) {
    const auto clock = date_taken::wall_clock("2024-05-01T10:20:30 and more", '-', 'T');
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(*clock, (date_taken::WallClock{2024, 5, 1, 10, 20, 30}));
    EXPECT_FALSE(date_taken::wall_clock("2024-05-01T10:20:30", ':', ' '));
    EXPECT_FALSE(date_taken::wall_clock("2024-05-01T10:20:3", '-', 'T'));

    // The checked local type wants exactly 19 bytes.
    EXPECT_TRUE(DateTakenLocal::parse("2024-05-01T10:20:30"));
    // Unlike wall_clock, DateTakenLocal::parse refuses any byte past the 19th and also checks the
    // calendar, as 30 February shows.
    EXPECT_FALSE(DateTakenLocal::parse("2024-05-01T10:20:30Z"));
    EXPECT_FALSE(DateTakenLocal::parse("2024-02-30T10:20:30"));
}

// A parsed value gives kind "value" with local and zoneOffset, and zoneOffset is null when absent.
// A foreign value keeps its raw text, with quotes escaped as JSON.
TEST(DateTaken, JsonForms) {
    const auto value = date_taken::parse_date_taken("2024:05:01 10:20:30+02:00");
    ASSERT_TRUE(value);
    EXPECT_EQ(to_json_text(DateTaken{*value}.to_json()),
              R"({"kind":"value","local":"2024-05-01T10:20:30","zoneOffset":"+02:00"})");
    const auto no_offset = date_taken::parse_date_taken("2024:05:01 10:20:30");
    EXPECT_EQ(to_json_text(DateTaken{*no_offset}.to_json()),
              R"({"kind":"value","local":"2024-05-01T10:20:30","zoneOffset":null})");
    EXPECT_EQ(to_json_text(DateTaken::foreign("garbage \"x\"").to_json()),
              R"({"kind":"foreign","raw":"garbage \"x\""})");
}

}  // namespace
}  // namespace tamrel
