/*
 * Parses and checks the date texts behind DateTaken. wall_clock checks the separator and digit
 * positions in the first 19 bytes and then the calendar ranges. DateTakenLocal::parse calls it
 * with "-" and "T". parse_date_taken calls it with ":" and " " for ExifTool's texts, then drops a
 * fraction, reads "Z" or an offset, and renders the clock again in the local form. DateTakenAccess
 * lets the free functions here construct the checked types from texts they have accepted.
 */
#include "exiftool/date_taken.hpp"

#include <cstdio>

namespace tamrel {

// Builds the checked text types from texts that the rules below have already accepted.
struct DateTakenAccess {
    static DateTakenLocal local(std::string text) { return DateTakenLocal(std::move(text)); }
    static ZoneOffset offset(std::string text) { return ZoneOffset(std::move(text)); }
};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11: return 30;
        case 2: return is_leap_year(year) ? 29 : 28;
        default: return 31;
    }
}

// For a clock read from "2021:03:04 05:06:07" this gives "2021-03-04T05:06:07". All fields have
// four or two digits, so 19 bytes plus the terminator fit the buffer.
std::string local_text(const date_taken::WallClock& clock) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", clock.year, clock.month, clock.day,
                  clock.hour, clock.minute, clock.second);
    return buffer;
}

}  // namespace

std::optional<DateTakenLocal> DateTakenLocal::parse(std::string_view text) {
    if (text.size() != 19 || !date_taken::wall_clock(text, '-', 'T')) return std::nullopt;
    return DateTakenLocal(std::string(text));
}

std::optional<ZoneOffset> ZoneOffset::parse(std::string_view text) { return date_taken::parse_zone_offset(text); }

Json DateTaken::to_json() const {
    Json json = Json::object();
    if (const Value* value = as_value()) {
        json["kind"] = "value";
        json["local"] = value->local.text();
        json["zoneOffset"] = value->zone_offset ? Json(value->zone_offset->text()) : Json(nullptr);
    } else {
        json["kind"] = "foreign";
        json["raw"] = as_foreign()->raw;
    }
    return json;
}

namespace date_taken {

std::optional<WallClock> wall_clock(std::string_view text, char date_separator, char time_separator) {
    if (text.size() < 19) return std::nullopt;
    if (text[4] != date_separator || text[7] != date_separator || text[10] != time_separator || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    // Every position except the separators at 4, 7, 10, 13 and 16.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (!is_digit(text[i])) return std::nullopt;
    }
    WallClock clock;
    clock.year = two_digits(text, 0) * 100 + two_digits(text, 2);
    clock.month = two_digits(text, 5);
    clock.day = two_digits(text, 8);
    clock.hour = two_digits(text, 11);
    clock.minute = two_digits(text, 14);
    clock.second = two_digits(text, 17);
    if (clock.month < 1 || clock.month > 12) return std::nullopt;
    // Checks against the real month length: February 29 passes in 2024 and fails in 2023.
    if (clock.day < 1 || clock.day > days_in_month(clock.year, clock.month)) return std::nullopt;
    // A leap second (second 60) is refused.
    if (clock.hour > 23 || clock.minute > 59 || clock.second > 59) return std::nullopt;
    return clock;
}

std::optional<ZoneOffset> parse_zone_offset(std::string_view text) {
    if (text.size() != 6) return std::nullopt;
    if (text[0] != '+' && text[0] != '-') return std::nullopt;
    if (!is_digit(text[1]) || !is_digit(text[2]) || text[3] != ':' || !is_digit(text[4]) || !is_digit(text[5])) {
        return std::nullopt;
    }
    // "+24:00" and "+05:60" are refused; "-00:00" passes and keeps its sign.
    if (two_digits(text, 1) > 23 || two_digits(text, 4) > 59) return std::nullopt;
    return DateTakenAccess::offset(std::string(text));
}

std::optional<DateTaken::Value> parse_date_taken(std::string_view text) {
    const auto clock = wall_clock(text, ':', ' ');
    if (!clock) return std::nullopt;
    // Safe because wall_clock has already required at least 19 bytes.
    std::string_view zone = text.substr(19);
    // A "." needs at least one digit after it. In "…:07.123+02:00" the fraction is dropped and
    // "+02:00" remains, while "…:07." is refused.
    if (!zone.empty() && zone.front() == '.') {
        std::size_t digits = 1;
        while (digits < zone.size() && is_digit(zone[digits])) ++digits;
        if (digits == 1) return std::nullopt;
        zone.remove_prefix(digits);
    }
    std::optional<ZoneOffset> offset;
    // "Z" becomes "+00:00", so the two texts give equal values. Any other tail must be exactly a
    // six-byte offset: a trailing space makes the whole text fail.
    if (zone == "Z") {
        offset = DateTakenAccess::offset("+00:00");
    } else if (!zone.empty()) {
        offset = parse_zone_offset(zone);
        if (!offset) return std::nullopt;
    }
    // The local text is built again from the clock, not copied, because ExifTool's separators
    // differ from the local form's.
    return DateTaken::Value{DateTakenAccess::local(local_text(*clock)), std::move(offset)};
}

}  // namespace date_taken

}  // namespace tamrel
