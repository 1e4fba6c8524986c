// A photo's date taken: a local wall-clock time with an optional offset from UTC, kept exactly as
// the photo states it (never converted to another zone), or the text of a date that is not one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json.hpp"

namespace tamrel {

// "YYYY-MM-DDTHH:MM:SS" holding a real calendar date and time.
class DateTakenLocal {
public:
    // 1970-01-01T00:00:00, so that a default-made value still holds a real date and time.
    DateTakenLocal() : text_("1970-01-01T00:00:00") {}
    // Exactly 19 bytes that pass the wall-clock rule with "-" and "T".
    static std::optional<DateTakenLocal> parse(std::string_view text);
    const std::string& text() const { return text_; }
    friend bool operator==(const DateTakenLocal&, const DateTakenLocal&) = default;

private:
    explicit DateTakenLocal(std::string text) : text_(std::move(text)) {}
    friend struct DateTakenAccess;
    std::string text_;
};

// "+HH:MM" or "-HH:MM", hours at most 23 and minutes at most 59, kept as written ("-00:00" too).
class ZoneOffset {
public:
    ZoneOffset() : text_("+00:00") {}
    static std::optional<ZoneOffset> parse(std::string_view text);
    const std::string& text() const { return text_; }
    friend bool operator==(const ZoneOffset&, const ZoneOffset&) = default;

private:
    explicit ZoneOffset(std::string text) : text_(std::move(text)) {}
    friend struct DateTakenAccess;
    std::string text_;
};

struct DateTaken {
    struct Value {
        DateTakenLocal local;
        std::optional<ZoneOffset> zone_offset;
        friend bool operator==(const Value&, const Value&) = default;
    };
    // A text found where a date was expected that is not a valid date, kept as it was read.
    struct Foreign {
        std::string raw;
        friend bool operator==(const Foreign&, const Foreign&) = default;
    };

    std::variant<Value, Foreign> content;

    static DateTaken value(DateTakenLocal local, std::optional<ZoneOffset> zone_offset) {
        return DateTaken{Value{std::move(local), std::move(zone_offset)}};
    }
    static DateTaken foreign(std::string raw) { return DateTaken{Foreign{std::move(raw)}}; }
    const Value* as_value() const { return std::get_if<Value>(&content); }
    const Foreign* as_foreign() const { return std::get_if<Foreign>(&content); }

    // {"kind":"value","local":…,"zoneOffset":… or null} or {"kind":"foreign","raw":…}.
    Json to_json() const;
    friend bool operator==(const DateTaken&, const DateTaken&) = default;
};

namespace date_taken {

struct WallClock {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const WallClock&, const WallClock&) = default;
};

// Looks at the first 19 bytes only ("YYYY<d>MM<d>DD<t>HH:MM:SS"); a shorter text fails. Callers
// that need exactly 19 bytes check the length themselves.
std::optional<WallClock> wall_clock(std::string_view text, char date_separator, char time_separator);

std::optional<ZoneOffset> parse_zone_offset(std::string_view text);

// ExifTool's date texts: "YYYY:MM:DD HH:MM:SS", an optional fraction of a second (dropped), then
// nothing, "Z" (+00:00) or a zone offset. Anything else is not a date.
std::optional<DateTaken::Value> parse_date_taken(std::string_view text);

}  // namespace date_taken

}  // namespace tamrel
