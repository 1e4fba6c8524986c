/*
 * Turns checked changes into ExifTool argument lists. make_value_files first writes each typed
 * text into numbered files of one temporary folder and swaps the texts for their paths. Then, per
 * photo, write_arguments picks MWG or PNG mode from the reading's format, asks targets for each
 * change's (tag, assignment) rows and renders them with argument_text. Which optional tags get
 * rows depends on what reading_holds finds among the reading's raw fields. preparation_arguments
 * builds a separate, earlier exchange when IPTC-only keywords must reach XMP or non-ASCII IPTC
 * text must be re-encoded before the main write declares UTF-8.
 */
#include "writing/write_arguments.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/fatal.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace writing {

// Every enumerator returns here; the fatal call is reached only by a value outside TextField's
// named ones.
const char* iptc_text_tag(TextField field) {
    switch (field) {
        case TextField::LocationName: return "IPTC:Sub-location";
        case TextField::City: return "IPTC:City";
        case TextField::Region: return "IPTC:Province-State";
        case TextField::Country: return "IPTC:Country-PrimaryLocationName";
        case TextField::Title: return "IPTC:ObjectName";
        case TextField::Description: return "IPTC:Caption-Abstract";
        case TextField::Creator: return "IPTC:By-line";
        case TextField::Copyright: return "IPTC:CopyrightNotice";
    }
    fatal("a text field has its tags");
}

namespace {

// substr clamps to the text's length, so a text shorter than the prefix just compares unequal
// instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Rows keep the order they were added in, and that becomes the order of the arguments, which the
// keyword edits rely on.
struct Rows {
    std::vector<TagAssignment> out;

    void add(std::string tag, Assigned assigned) { out.emplace_back(std::move(tag), std::move(assigned)); }
};

// In PNG mode the XMP date is always written, while the EXIF and IPTC dates are written only where
// the photo already holds them, so the edit adds no date group the photo lacked.
std::vector<TagAssignment> date_targets(const DateChange& date, WriteMode mode, const HeldTest& holds, bool has_iptc) {
    const std::string text = exiftool_date(date.local, date.zone_offset);
    Rows rows;
    if (mode == WriteMode::Mwg) {
        rows.add("MWG:DateTimeOriginal", Assigned::value(text));
        // A time of day left in IPTC would lend the new date the old date's zone.
        if (!date.zone_offset && has_iptc) rows.add("IPTC:TimeCreated", Assigned::clear());
        return rows.out;
    }
    rows.add("XMP-photoshop:DateCreated", Assigned::value(text));
    if (holds("ExifIFD:DateTimeOriginal")) rows.add("Composite:SubSecDateTimeOriginal", Assigned::value(text));
    if (holds("IPTC:DateCreated")) {
        rows.add("IPTC:DateCreated", Assigned::value(text));
        // With no zone offset the time is cleared for the same reason as in MWG mode; with one it
        // is given the full date text.
        rows.add("IPTC:TimeCreated", date.zone_offset ? Assigned::value(text) : Assigned::clear());
    }
    return rows.out;
}

// An edit without coordinates clears both tags of each pair instead of writing values.
std::vector<TagAssignment> coordinate_targets(const CoordinatesChange& change, WriteMode mode, const HeldTest& holds) {
    const auto& set = change.edit.value;
    Rows rows;
    // Latitude and longitude always go out together, so one is never written or cleared without
    // the other.
    auto pair = [&](const char* latitude_tag, const char* longitude_tag) {
        rows.add(latitude_tag, set ? Assigned::value(format_float(set->latitude)) : Assigned::clear());
        rows.add(longitude_tag, set ? Assigned::value(format_float(set->longitude)) : Assigned::clear());
    };
    if (mode == WriteMode::Mwg) {
        pair("Composite:GPSLatitude", "Composite:GPSLongitude");
        // In MWG mode the XMP-exif coordinates are touched only where the photo holds either one.
        if (holds("XMP-exif:GPSLatitude") || holds("XMP-exif:GPSLongitude"))
            pair("XMP-exif:GPSLatitude", "XMP-exif:GPSLongitude");
    } else {
        // In PNG mode the EXIF coordinates are touched only when the photo already has either GPS
        // coordinate; XMP is always written.
        if (holds("GPS:GPSLatitude") || holds("GPS:GPSLongitude")) pair("Composite:GPSLatitude", "Composite:GPSLongitude");
        pair("XMP-exif:GPSLatitude", "XMP-exif:GPSLongitude");
    }
    return rows.out;
}

// The altitude goes out as its absolute value plus a reference flag: -12.5 gives
// format_float(12.5) with reference "1", while 300 gives reference "0". The trailing # asks
// ExifTool for the raw numeric value instead of its printed form.
std::vector<TagAssignment> altitude_targets(const AltitudeChange& change, WriteMode mode, const HeldTest& holds) {
    const auto& set = change.edit.value;
    Rows rows;
    auto pair = [&](const char* altitude_tag, const char* reference_tag) {
        rows.add(altitude_tag, set ? Assigned::value(format_float(std::fabs(*set))) : Assigned::clear());
        rows.add(reference_tag, set ? Assigned::value(*set < 0 ? "1" : "0") : Assigned::clear());
    };
    if (mode == WriteMode::Mwg) {
        pair("EXIF:GPSAltitude", "EXIF:GPSAltitudeRef#");
        if (holds("XMP-exif:GPSAltitude")) pair("XMP-exif:GPSAltitude", "XMP-exif:GPSAltitudeRef#");
    } else {
        if (holds("GPS:GPSAltitude")) pair("EXIF:GPSAltitude", "EXIF:GPSAltitudeRef#");
        pair("XMP-exif:GPSAltitude", "XMP-exif:GPSAltitudeRef#");
    }
    return rows.out;
}

// The tags of a text field: always written ones, then ones written only when the photo holds them.
struct TextTags {
    std::vector<const char*> always;
    std::vector<const char*> if_held;
};

TextTags png_text_tags(TextField field) {
    switch (field) {
        case TextField::LocationName:
            return {{"XMP-iptcCore:Location", "XMP-iptcExt:LocationShownSublocation"}, {iptc_text_tag(field)}};
        case TextField::City: return {{"XMP-photoshop:City", "XMP-iptcExt:LocationShownCity"}, {iptc_text_tag(field)}};
        case TextField::Region:
            return {{"XMP-photoshop:State", "XMP-iptcExt:LocationShownProvinceState"}, {iptc_text_tag(field)}};
        case TextField::Country:
            return {{"XMP-photoshop:Country", "XMP-iptcExt:LocationShownCountryName"}, {iptc_text_tag(field)}};
        case TextField::Title: return {{"XMP-dc:Title"}, {iptc_text_tag(field)}};
        case TextField::Description: return {{"XMP-dc:Description"}, {"IFD0:ImageDescription", iptc_text_tag(field)}};
        case TextField::Creator: return {{"XMP-dc:Creator"}, {"IFD0:Artist", iptc_text_tag(field)}};
        case TextField::Copyright: return {{"XMP-dc:Rights"}, {"IFD0:Copyright", iptc_text_tag(field)}};
    }
    fatal("a text field has its tags");
}

// MWG mode writes one tag per field; only the title uses an XMP tag.
const char* mwg_text_tag(TextField field) {
    switch (field) {
        case TextField::LocationName: return "MWG:Location";
        case TextField::City: return "MWG:City";
        case TextField::Region: return "MWG:State";
        case TextField::Country: return "MWG:Country";
        case TextField::Title: return "XMP-dc:Title";
        case TextField::Description: return "MWG:Description";
        case TextField::Creator: return "MWG:Creator";
        case TextField::Copyright: return "MWG:Copyright";
    }
    fatal("a text field has its tags");
}

// A set value is assigned from its value file with <=, so the typed text never becomes an
// argument; an edit without a value clears every chosen tag.
std::vector<TagAssignment> text_targets(const TextChange<fs::path>& change, WriteMode mode, const HeldTest& holds,
                                        bool has_iptc) {
    std::vector<std::string> tags;
    if (mode == WriteMode::Mwg) {
        tags.emplace_back(mwg_text_tag(change.field));
        // MWG has no title; the IPTC one is kept in step with XMP where IPTC is in use.
        if (change.field == TextField::Title && has_iptc) tags.emplace_back("IPTC:ObjectName");
    } else {
        const TextTags row = png_text_tags(change.field);
        for (const char* tag : row.always) tags.emplace_back(tag);
        for (const char* tag : row.if_held)
            if (holds(tag)) tags.emplace_back(tag);
    }
    Rows rows;
    for (auto& tag : tags)
        rows.add(std::move(tag), change.edit.value ? Assigned::from_file(*change.edit.value) : Assigned::clear());
    return rows.out;
}

// For each keyword tag the rows are the removals first, then a remove-and-add pair per added
// keyword. Adding a keyword the photo already holds yields -TAG-<=file and then -TAG+<=file, which
// leaves it held once.
std::vector<TagAssignment> keyword_targets(const KeywordsChange<fs::path>& change, WriteMode mode, const HeldTest& holds,
                                           std::span<const std::string> shown) {
    std::vector<std::string> tags;
    if (mode == WriteMode::Mwg) {
        tags.emplace_back("MWG:Keywords");
    } else {
        tags.emplace_back("XMP-dc:Subject");
        if (holds("IPTC:Keywords")) tags.emplace_back("IPTC:Keywords");
    }
    Rows rows;
    for (const auto& tag : tags) {
        for (const auto& removed : change.remove) rows.add(tag, Assigned::remove_from_file(removed));
        // Removing first makes an added keyword that the photo already holds end up once.
        for (const auto& added : change.add) {
            rows.add(tag, Assigned::remove_from_file(added));
            rows.add(tag, Assigned::add_from_file(added));
        }
    }
    // ExifTool removes a keyword from IPTC only where IPTC holds it whole; the copy that IPTC's
    // length limit cut goes with it, unless a keyword the photo keeps has the same copy (which
    // may be that keyword's own).
    if (!holds("IPTC:Keywords")) return rows.out;
    // cut_in_iptc holds only removed keywords whose IPTC copy differs from them, so this asks
    // whether a keyword goes away together with a cut copy of its own.
    const auto removed_whole = [&](const std::string& keyword) {
        return std::any_of(change.cut_in_iptc.begin(), change.cut_in_iptc.end(),
                           [&](const CutIptcKeyword& cut) { return cut.keyword == keyword; });
    };
    for (const auto& cut : change.cut_in_iptc) {
        // A cut keyword the photo does not show has no copy there to remove, so it is skipped.
        if (std::find(shown.begin(), shown.end(), cut.keyword) == shown.end()) continue;
        // A shown keyword counts as kept unless it is itself a removed keyword with a cut copy;
        // its own copy, cut or not, is compared with the removed one's.
        const bool shared = std::any_of(shown.begin(), shown.end(), [&](const std::string& kept) {
            return !removed_whole(kept) && iptc_keyword_copy(kept) == cut.copy;
        });
        // The copy's own value file is used, since the whole keyword does not match what IPTC
        // holds.
        if (!shared) rows.add("IPTC:Keywords", Assigned::remove_from_file(cut.copy_file));
    }
    return rows.out;
}

// The rating goes out as its decimal text, or the tag is cleared when the edit holds no value.
std::vector<TagAssignment> rating_targets(const RatingChange& change, WriteMode mode) {
    Rows rows;
    rows.add(mode == WriteMode::Mwg ? "MWG:Rating" : "XMP-xmp:Rating",
             change.edit.value ? Assigned::value(std::to_string(*change.edit.value)) : Assigned::clear());
    return rows.out;
}

// Splits at the first colon and looks for an exact group and name among the raw fields:
// "XMP-dc:Subject" matches group "XMP-dc" with name "Subject". A tag with no colon is never held.
bool reading_holds(const PhotoReading& reading, std::string_view tag) {
    const auto colon = tag.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view group = tag.substr(0, colon);
    const std::string_view name = tag.substr(colon + 1);
    for (const auto& field : reading.raw_fields)
        if (field.group == group && field.name == name) return true;
    return false;
}

}  // namespace

// The first 10 characters are the date, whose dashes become colons. The character at index 10 is
// replaced by a space, and the 8 characters from index 11 are the time. Any zone offset is
// appended unchanged.
std::string exiftool_date(std::string_view local, const std::optional<std::string>& zone_offset) {
    expect_that(local.size() == 19, "a checked local date and time has 19 characters");
    std::string date(local.substr(0, 10));
    for (char& c : date)
        if (c == '-') c = ':';
    std::string out = date + " " + std::string(local.substr(11, 8));
    if (zone_offset) out += *zone_offset;
    return out;
}

// Clear returns right after the equals sign, so any text it carries is never appended; every other
// form appends its path or value.
std::string argument_text(std::string_view tag, const Assigned& assigned) {
    std::string out = "-";
    out += tag;
    switch (assigned.form) {
        case Assigned::Form::FromFile: out += "<="; break;
        case Assigned::Form::Value: out += "="; break;
        case Assigned::Form::Clear: out += "="; return out;
        case Assigned::Form::AddFromFile: out += "+<="; break;
        case Assigned::Form::RemoveFromFile: out += "-<="; break;
    }
    out += assigned.text;
    return out;
}

// Example: 62 ASCII bytes followed by a three-byte character. The first 64 bytes end in that
// character's lead byte and one continuation byte. The walk back stops at index 62, where the lead
// byte calls for three bytes while only two remain, so both become "." and the copy is the 62
// ASCII bytes plus "..".
std::string iptc_keyword_copy(std::string_view keyword) {
    constexpr std::size_t kLimit = 64;
    std::string copy(keyword.substr(0, kLimit));
    // A keyword of 64 bytes or fewer is its own copy, which make_value_files relies on to skip it.
    if (keyword.size() <= kLimit) return copy;
    // The last character's lead byte, before the continuation bytes that end the copy.
    std::size_t lead = copy.size();
    while (lead > 0 && (static_cast<unsigned char>(copy[lead - 1]) & 0xC0) == 0x80) --lead;
    // A copy made only of continuation bytes has no lead byte to judge by and is returned as it
    // was cut.
    if (lead == 0) return copy;
    --lead;
    const auto first = static_cast<unsigned char>(copy[lead]);
    // Lead bytes below 0x80 start one-byte characters, below 0xE0 two, below 0xF0 three, and
    // otherwise four. When the last character is whole, say an ASCII byte at index 63, nothing is
    // filled.
    const std::size_t length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    if (copy.size() - lead < length) std::fill(copy.begin() + static_cast<std::ptrdiff_t>(lead), copy.end(), '.');
    return copy;
}

// Sends each alternative of the change to its builder at compile time; the final else takes
// whatever alternative is left, and rating_targets must accept it for this to compile.
std::vector<TagAssignment> targets(const PathChange& change, WriteMode mode, const HeldTest& holds, bool has_iptc,
                                   std::span<const std::string> shown_keywords) {
    return std::visit(
        [&](const auto& kind) -> std::vector<TagAssignment> {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, DateChange>) return date_targets(kind, mode, holds, has_iptc);
            else if constexpr (std::is_same_v<Kind, DateFromFileModifiedTime>)
                fatal("a date from the file's time is replaced by the photo's own date before the arguments");
            else if constexpr (std::is_same_v<Kind, CoordinatesChange>) return coordinate_targets(kind, mode, holds);
            else if constexpr (std::is_same_v<Kind, AltitudeChange>) return altitude_targets(kind, mode, holds);
            else if constexpr (std::is_same_v<Kind, TextChange<fs::path>>) return text_targets(kind, mode, holds, has_iptc);
            else if constexpr (std::is_same_v<Kind, KeywordsChange<fs::path>>)
                return keyword_targets(kind, mode, holds, shown_keywords);
            else return rating_targets(kind, mode);
        },
        change);
}

// -P, ExifTool's option to keep the file's modification time, comes first. In MWG mode "-use MWG"
// follows so the MWG: tags resolve. Then come each change's rows in change order, and any IPTC
// charset arguments come last.
std::vector<std::string> write_arguments(const PhotoReading& reading, std::span<const PathChange> changes) {
    // Only a PNG reading picks PNG mode; every other format is written through MWG.
    const WriteMode mode = reading.technical.format == PhotoFormat::Png ? WriteMode::Png : WriteMode::Mwg;
    bool has_iptc = false;
    // The photo has IPTC when any raw field belongs to the IPTC group.
    for (const auto& field : reading.raw_fields) has_iptc = has_iptc || field.group == "IPTC";
    const HeldTest holds = [&reading](std::string_view tag) { return reading_holds(reading, tag); };

    std::vector<std::string> arguments = {"-P"};
    if (mode == WriteMode::Mwg) {
        arguments.emplace_back("-use");
        arguments.emplace_back("MWG");
    }
    bool writes_iptc = false;
    for (const auto& change : changes) {
        // The keywords the photo shows come from the reading's friendly part and feed the cut-copy
        // check in keyword_targets.
        for (const auto& [tag, assigned] : targets(change, mode, holds, has_iptc, reading.friendly.keywords)) {
            // Any IPTC: tag counts, and so does any MWG tag except the rating when the photo has
            // IPTC, since such a tag is taken to reach IPTC as well.
            if (starts_with(tag, "IPTC:") || (starts_with(tag, "MWG:") && tag != "MWG:Rating" && has_iptc))
                writes_iptc = true;
            arguments.push_back(argument_text(tag, assigned));
        }
    }
    if (writes_iptc) {
        // Typed texts are UTF-8; without the marker IPTC readers take them for Latin-1.
        arguments.emplace_back("-IPTC:CodedCharacterSet=UTF8");
        // The digest is renewed only where the photo already carries one.
        if (holds("Photoshop:IPTCDigest")) arguments.emplace_back("-Photoshop:IPTCDigest=new");
    }
    return arguments;
}

namespace {

// ExifTool's escape sequence for UTF-8 in IPTC:CodedCharacterSet, as read without conversion.
constexpr std::string_view kIptcUtf8 = "\x1b%G";
// needs_iptc_reencoding compares this by exact text with write_arguments' output, so it must stay
// identical to the marker pushed there.
constexpr std::string_view kDeclareUtf8 = "-IPTC:CodedCharacterSet=UTF8";

// Without a declared character set ExifTool reads and writes IPTC text as Latin-1; once the main
// write declares UTF-8, any such text it leaves alone would turn into invalid UTF-8. Text that is
// all ASCII reads the same either way.
bool needs_iptc_reencoding(const PhotoReading& reading, std::span<const PathChange> changes) {
    // A reading that already declares UTF-8 returns false at once, even when non-ASCII values were
    // seen before it.
    bool beyond_ascii = false;
    for (const auto& field : reading.raw_fields) {
        if (field.group != "IPTC") continue;
        if (field.name == "CodedCharacterSet" && field.value == kIptcUtf8) return false;
        beyond_ascii = beyond_ascii || std::any_of(field.value.begin(), field.value.end(),
                                                   [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    }
    if (!beyond_ascii) return false;
    // Builds the whole main argument list just to learn whether it would declare UTF-8;
    // re-encoding is needed only if it would and some IPTC value has a byte of 0x80 or above.
    const auto main = write_arguments(reading, changes);
    return std::find(main.begin(), main.end(), kDeclareUtf8) != main.end();
}

}  // namespace

// Answers none unless a step is needed. When both steps are needed one command carries them: the
// IPTC self-copy, then the keyword copy into XMP, then the UTF-8 declaration with a renewed digest
// where one is held.
std::optional<std::vector<std::string>> preparation_arguments(const PhotoReading& reading,
                                                              std::span<const PathChange> changes) {
    // ExifTool's MWG keywords follow XMP where it exists; keywords kept only in IPTC would be
    // dropped by the edit unless they are copied into XMP first.
    const bool edits_keywords = std::any_of(changes.begin(), changes.end(), [](const PathChange& change) {
        return std::holds_alternative<KeywordsChange<fs::path>>(change);
    });
    // Only a keyword edit on a photo that holds IPTC keywords and no XMP subject needs the copy.
    const bool copies_keywords =
        edits_keywords && reading_holds(reading, "IPTC:Keywords") && !reading_holds(reading, "XMP-dc:Subject");
    const bool reencodes = needs_iptc_reencoding(reading, changes);
    if (!copies_keywords && !reencodes) return std::nullopt;

    std::vector<std::string> arguments = {"-P"};
    // Copying the IPTC group onto itself reads each value in its old character set and writes it
    // in the one declared in the same command. Kept apart from the main write: its list edits
    // would act on the old values beside the copied ones.
    if (reencodes) arguments.insert(arguments.end(), {"-tagsFromFile", "@", "-IPTC:All"});
    if (copies_keywords) arguments.emplace_back("-XMP-dc:Subject<IPTC:Keywords");
    if (reencodes) {
        arguments.emplace_back(kDeclareUtf8);
        if (reading_holds(reading, "Photoshop:IPTCDigest")) arguments.emplace_back("-Photoshop:IPTCDigest=new");
    }
    return arguments;
}

// Example: a text set to "a" followed by a keyword change adding "x" and removing "y" writes "a"
// to value-0, "x" to value-1 and "y" to value-2. A cleared text or a rating gets no file.
Result<ValueFiles> make_value_files(std::span<const Change> changes) {
    auto folder = TempFolder::create(kValueFolderPrefix);
    if (!folder) return fail(std::move(folder.error()));
    ValueFiles files{std::move(*folder), {}};
    // Counts every path handed out, whether its file was written or not, so the names stay in
    // change order.
    std::size_t counter = 0;
    std::optional<AppError> failure;

    auto file_of = [&](const std::string& value) -> fs::path {
        fs::path path = files.folder.path() / ("value-" + std::to_string(counter++));
        // After the first failure, later values still get a path but no file, and the loop stops
        // at the next change.
        if (failure) return path;
        // O_EXCL refuses a file that is already there, and mode 0600 keeps the typed text readable
        // by the owner only.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            failure = AppError::from_io("Could not write the value file", path, errno);
            return path;
        }
        if (auto written = write_all(fd.get(), value); !written)
            failure = AppError::from_io("Could not write the value file", path, written.error());
        return path;
    };
    auto files_of = [&](const std::vector<std::string>& values) {
        std::vector<fs::path> paths;
        for (const auto& value : values) paths.push_back(file_of(value));
        return paths;
    };

    for (const auto& change : changes) {
        if (failure) break;
        std::visit(
            [&](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<Kind, TextChange<std::string>>) {
                    // A text change with no value stays an empty edit, which text_targets turns
                    // into a clear.
                    FieldEdit<fs::path> edit;
                    if (kind.edit.value) edit = FieldEdit<fs::path>::set(file_of(*kind.edit.value));
                    files.changes.emplace_back(TextChange<fs::path>{kind.field, std::move(edit)});
                } else if constexpr (std::is_same_v<Kind, KeywordsChange<std::string>>) {
                    auto add = files_of(kind.add);
                    auto remove = files_of(kind.remove);
                    std::vector<CutIptcKeyword> cut;
                    for (const auto& removed : kind.remove) {
                        std::string copy = iptc_keyword_copy(removed);
                        // Only a keyword longer than IPTC's limit differs from its copy and so
                        // gets a cut entry.
                        if (copy == removed) continue;
                        fs::path copy_file = file_of(copy);
                        cut.push_back({removed, std::move(copy), std::move(copy_file)});
                    }
                    files.changes.emplace_back(
                        KeywordsChange<fs::path>{std::move(add), std::move(remove), std::move(cut)});
                } else {
                    // Every other kind carries no typed text and is passed on as it is.
                    files.changes.emplace_back(kind);
                }
            },
            change);
    }
    if (failure) {
        (void)files.folder.remove();
        return fail(std::move(*failure));
    }
    return files;
}

// Takes the files by value, clears the change list whose paths point into the folder, then removes
// the folder; answers none on success and the problem's text on failure.
std::optional<std::string> remove_value_files(ValueFiles files) {
    files.changes.clear();
    const fs::path path = files.folder.path();
    auto removed = files.folder.remove();
    if (removed) return std::nullopt;
    return "Tamrel could not remove its temporary folder \"" + lossy_path(path) +
           "\" with the typed values: " + removed.error().text;
}

// Finds the folders by the same prefix make_value_files uses.
void sweep_value_folders() { sweep_temp_folders(kValueFolderPrefix); }

}  // namespace writing

}  // namespace tamrel
