/*
 * Helpers that shape the outcome of one photo's write or restore. A failure that a lack of room
 * may cause is relabelled as a full disk when the file system lacks room for a new copy or a free
 * file. Warnings from the step before the main write are merged into the main write's result. A
 * read-back is compared with the asked changes, in the panel's form and in IPTC, and untouched
 * IPTC values are compared with what was shown before. ExifTool's truncation lines that a
 * read-back warning already names are dropped, and an action's error becomes a failed result.
 */
#include "writing/write_outcome.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>

#include "platform/below_root.hpp"
#include "platform/json_reader.hpp"
#include "platform/number_text.hpp"
#include "platform/text.hpp"
#include "writing/write_arguments.hpp"

namespace tamrel::writing {

namespace fs = std::filesystem;

namespace {

// A new copy of the photo takes its size and whatever the edit adds to it.
constexpr std::uint64_t kSlack = 1024 * 1024;

// The failures that a file system without room can cause: ExifTool's own (whose wording differs
// with the format and the step: "Error writing output file", "Error writing image data", ...) and
// those of the file operations of a write or a restore. A photo gone, refused or without a backup
// is that, whatever the room.
bool may_be_for_room(Lead lead) { return lead == Lead::CouldNotWrite || lead == Lead::ReadOrWriteFailed; }

// f_bavail counts blocks an unprivileged user may take, in units of f_frsize; for example, 1000
// blocks of 4096 bytes give 4,096,000 bytes. A file system reporting zero total inodes does not
// count them, so `files` stays none and never trips the "no free file" test.
FreeSpace free_space_of(const struct statvfs& facts) {
    FreeSpace free;
    free.bytes = static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
    if (facts.f_files != 0) free.files = facts.f_favail;
    return free;
}

}  // namespace

// A statvfs failure becomes an I/O error carrying errno, not a guess about room.
Result<FreeSpace> free_space_at(const fs::path& path) {
    struct statvfs facts {};
    if (::statvfs(path.c_str(), &facts) != 0)
        return fail(AppError::from_io("Could not read the free space of", path, errno));
    return free_space_of(facts);
}

// Only a failed result whose lead is CouldNotWrite or ReadOrWriteFailed can be relabelled;
// written, unchanged and other failures pass through as they came.
WriteResult disk_full_if_no_room(WriteResult result, std::uint64_t photo_size, const FreeSpace& free) {
    auto* failed = std::get_if<WriteResult::Failed>(&result.outcome);
    if (!failed || !may_be_for_room(failed->lead)) return result;
    // The photo needs its own size plus kSlack (1 MiB). A 5,000,000-byte photo needs 6,048,576
    // bytes, so 6,000,000 free makes DiskFull. Comparing the optional with 0 is false when `files`
    // is none, so only a known zero counts.
    if (free.bytes < photo_size + kSlack || free.files == 0u) failed->lead = Lead::DiskFull;
    return result;
}

// This early return avoids the two system calls for results the other overload would keep anyway.
WriteResult disk_full_if_no_room(WriteResult result, const CheckedPhotoFile& photo) {
    const auto* failed = std::get_if<WriteResult::Failed>(&result.outcome);
    if (!failed || !may_be_for_room(failed->lead)) return result;
    // Through the held folder: the file system the write or restore used, whatever the path
    // leads to now.
    auto facts = below_root::entry_facts(photo.folder(), photo.name());
    // An entry that cannot be read counts as size 0, so the test falls back to the slack alone.
    const std::uint64_t size = facts ? static_cast<std::uint64_t>(facts->st_size) : 0;
    struct statvfs room {};
    // When the room cannot be read, the result is kept as it is rather than failing.
    if (::fstatvfs(photo.folder(), &room) != 0) return result;
    return disk_full_if_no_room(std::move(result), size, free_space_of(room));
}

namespace {

// Points into the result's variant so the caller can edit the list in place; null for a failure,
// which carries no warnings.
std::vector<std::string>* warnings_of(WriteResult& result) {
    if (auto* written = std::get_if<WriteResult::Written>(&result.outcome)) return &written->warnings;
    if (auto* unchanged = std::get_if<WriteResult::Unchanged>(&result.outcome)) return &unchanged->warnings;
    return nullptr;
}

}  // namespace

// If either side is a failure, `result` is returned untouched. Otherwise earlier lines that
// `result` lacks go first, in their order, then all of `result`'s: earlier {A, B} and after {B, C}
// give {A, B, C}. Repeats within `earlier` are not removed.
WriteResult with_earlier_warnings(WriteResult earlier, WriteResult result) {
    const auto* before = warnings_of(earlier);
    auto* after = warnings_of(result);
    if (!before || !after) return result;
    std::vector<std::string> warnings;
    for (const auto& line : *before)
        if (std::find(after->begin(), after->end(), line) == after->end()) warnings.push_back(line);
    warnings.insert(warnings.end(), after->begin(), after->end());
    *after = std::move(warnings);
    return result;
}

namespace {

// The name of the IPTC tag that takes a text field, as a raw field of the group "IPTC" has it.
std::string_view iptc_tag_of(TextField field) { return std::string_view(iptc_text_tag(field)).substr(5); }

// Maps each text field to the matching member of the panel's metadata. The switch covers every
// enumerator; the title after it is reached only for a value outside the enumeration.
const std::optional<std::string>& shown_text(const FriendlyMetadata& friendly, TextField field) {
    switch (field) {
        case TextField::LocationName: return friendly.location_name;
        case TextField::City: return friendly.city;
        case TextField::Region: return friendly.region;
        case TextField::Country: return friendly.country;
        case TextField::Title: return friendly.title;
        case TextField::Description: return friendly.description;
        case TextField::Creator: return friendly.creator;
        case TextField::Copyright: return friendly.copyright;
    }
    return friendly.title;
}

// The values of a raw IPTC field: a list comes as its JSON text.
std::optional<std::vector<std::string>> iptc_values(const PhotoReading& back, std::string_view name) {
    // Only the first raw field with this group and name is used; later ones with the same name are
    // ignored.
    for (const auto& field : back.raw_fields) {
        if (field.group != "IPTC" || field.name != name) continue;
        // A value that starts with '[' but does not parse as a JSON array falls through and is
        // kept whole as one item.
        if (field.value.starts_with('[')) {
            auto list = read_answer_json(field.value);
            if (list && list->is_array()) {
                std::vector<std::string> items;
                // Items that are not strings are kept as their JSON text, so a number 5 becomes
                // "5".
                for (const auto& item : *list) items.push_back(item.is_string() ? item.get<std::string>() : item.dump());
                return items;
            }
        }
        // A plain value is a one-item list, so the caller can treat lists and single values alike.
        return std::vector<std::string>{field.value};
    }
    // None means IPTC holds no such field, which callers treat as nothing to compare.
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    // Items {"a", "b"} give "a; b"; an empty list gives the empty string, which a set value can
    // match only if it is empty.
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "; " : "") + items[i];
    return out;
}

// "empty" marks an absent value in the warning text, as opposed to a quoted empty string.
std::string shown_or_empty(const std::optional<std::string>& text) { return text ? tamrel::quoted(*text) : "empty"; }

std::string date_text(const std::optional<DateTaken>& date) {
    if (!date) return "empty";
    // A date kept as foreign raw text is shown quoted as it was read; a parsed one as its local
    // text followed by its zone offset when it has one.
    if (const auto* foreign = date->as_foreign()) return tamrel::quoted(foreign->raw);
    const auto* value = date->as_value();
    return value->local.text() + (value->zone_offset ? value->zone_offset->text() : "");
}

// A foreign rating is shown as its quoted raw text; a parsed one as its star count.
std::string rating_text(const Rating& rating) {
    if (const auto* foreign = rating.as_foreign()) return tamrel::quoted(foreign->raw);
    return std::to_string(rating.as_value()->stars);
}

// Numbers pass through EXIF's fractions: a difference below what the panel's use needs is none.
bool near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

bool holds_keyword(const std::vector<std::string>& held, const std::string& keyword) {
    return std::find(held.begin(), held.end(), keyword) != held.end();
}

// The keywords of one place against what it should hold: those it lacks and those it keeps.
std::optional<std::string> keyword_difference(const std::vector<std::string>& held,
                                              const std::vector<std::string>& wanted,
                                              const std::vector<std::string>& unwanted) {
    // `missing` and `kept` are de-duplicated, so a keyword repeated in the change is named once.
    std::vector<std::string> missing;
    std::vector<std::string> kept;
    for (const auto& keyword : wanted)
        if (!holds_keyword(held, keyword) && !holds_keyword(missing, keyword)) missing.push_back(keyword);
    for (const auto& keyword : unwanted)
        if (holds_keyword(held, keyword) && !holds_keyword(kept, keyword)) kept.push_back(keyword);
    // None means the place holds every added keyword and none of the removed ones.
    if (missing.empty() && kept.empty()) return std::nullopt;
    // The text starts with the whole list the place holds, then what is absent or left. For held
    // {a, b}, wanted {c} and unwanted {b}, it reads the quoted {a, b}, ", without" the quoted {c},
    // ", still with" the quoted {b}.
    std::string out = tamrel::quoted_list(held);
    if (!missing.empty()) out += ", without " + tamrel::quoted_list(missing);
    if (!kept.empty()) out += ", still with " + tamrel::quoted_list(kept);
    return out;
}

// IPTC's keywords after a keyword edit: an added keyword must be there whole, a removed one gone.
// Given what Tamrel showed before the write, the copy of a removed keyword that IPTC's length
// limit cut must be gone too (unless a keyword shown now has the same copy), and each keyword
// that IPTC held and the edit left must still be there whole: one whose copy this write cut is not.
std::optional<std::string> iptc_keyword_difference(const std::vector<std::string>& held,
                                                   const KeywordsChange<std::string>& change,
                                                   const std::vector<std::string>& shown, const PhotoReading* before) {
    // Without `before`, this is the plain add/remove test.
    std::vector<std::string> unwanted = change.remove;
    std::vector<std::string> wanted = change.add;
    if (before) {
        for (const auto& removed : change.remove) {
            const std::string copy = iptc_keyword_copy(removed);
            // Skipped when the removed keyword is not cut by IPTC (its copy equals itself) or was
            // not shown before the write.
            if (copy == removed || !holds_keyword(before->friendly.keywords, removed)) continue;
            const bool shared = std::any_of(shown.begin(), shown.end(),
                                            [&](const std::string& kept) { return iptc_keyword_copy(kept) == copy; });
            // The cut copy must go too, unless a keyword shown now cuts to the same copy and so
            // legitimately keeps it.
            if (!shared) unwanted.push_back(copy);
        }
        // A keyword held before whose copy is one to remove goes with it (Latin-1 cut before
        // re-encoding has more letters than the copy a UTF-8 write leaves).
        for (const auto& keyword : iptc_values(*before, "Keywords").value_or(std::vector<std::string>{}))
            if (!holds_keyword(unwanted, keyword) && !holds_keyword(unwanted, iptc_keyword_copy(keyword)))
                wanted.push_back(keyword);
    }
    // The IPTC keywords held before that the edit did not remove are now also required, alongside
    // the added ones.
    return keyword_difference(held, wanted, unwanted);
}

}  // namespace

// Each change is checked independently; a `return` inside the visitor ends only that change's
// check, not the loop.
std::vector<std::string> read_back_warnings(std::span<const Change> asked, const PhotoReading& back,
                                            const PhotoReading* before) {
    std::vector<std::string> warnings;
    const FriendlyMetadata& shown = back.friendly;
    for (const auto& change : asked) {
        std::visit(
            [&](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                // Both date kinds expect the read-back's own file modification time first; a
                // DateChange then replaces that with the asked date.
                if constexpr (std::is_same_v<Kind, DateChange> || std::is_same_v<Kind, DateFromFileModifiedTime>) {
                    // A date from the file's time: the write keeps that time, so the read-back has it.
                    DateTaken expected = DateTaken::value(back.technical.file_modified_at.local,
                                                          back.technical.file_modified_at.offset);
                    if constexpr (std::is_same_v<Kind, DateChange>) {
                        auto local = DateTakenLocal::parse(kind.local);
                        // An asked local date that does not parse gives no expectation, so no
                        // warning is raised.
                        if (!local) return;
                        // An asked zone offset that does not parse becomes no offset in the
                        // expected date.
                        expected = DateTaken::value(*local, kind.zone_offset ? ZoneOffset::parse(*kind.zone_offset)
                                                                              : std::nullopt);
                    }
                    if (shown.date_taken != expected)
                        warnings.push_back("The date taken reads back as " + date_text(shown.date_taken) +
                                           " instead of " + date_text(expected));
                } else if constexpr (std::is_same_v<Kind, CoordinatesChange>) {
                    const auto& set = kind.edit.value;
                    const auto& held = shown.coordinates;
                    // A set value needs coordinates within 1e-6 degrees on both axes; clearing
                    // them needs them absent.
                    const bool same = set ? held && near(held->latitude, set->latitude, 1e-6) &&
                                                near(held->longitude, set->longitude, 1e-6)
                                          : !held;
                    if (same) return;
                    const auto text = [](double latitude, double longitude) {
                        return format_float(latitude) + ", " + format_float(longitude);
                    };
                    warnings.push_back("The coordinates read back as " +
                                       (held ? text(held->latitude, held->longitude) : std::string("empty")) +
                                       " instead of " + (set ? text(set->latitude, set->longitude) : "empty"));
                } else if constexpr (std::is_same_v<Kind, AltitudeChange>) {
                    const auto& set = kind.edit.value;
                    const auto& held = shown.altitude;
                    // The tolerance is the larger of 1e-3 and a millionth of the asked value: 100
                    // gives 0.001, 8848 gives 0.008848.
                    const bool same = set ? held && near(*held, *set, std::max(1e-3, std::fabs(*set) * 1e-6)) : !held;
                    if (same) return;
                    warnings.push_back("The altitude reads back as " +
                                       (held ? format_float(*held) : std::string("empty")) + " instead of " +
                                       (set ? format_float(*set) : "empty"));
                } else if constexpr (std::is_same_v<Kind, TextChange<std::string>>) {
                    const std::string label(text_field_label(kind.field));
                    const auto& set = kind.edit.value;
                    const auto& held = shown_text(shown, kind.field);
                    // A mismatch in the panel's form is reported alone; IPTC is then not checked
                    // for this field.
                    if (held != set) {
                        warnings.push_back("The " + label + " reads back as " + shown_or_empty(held) + " instead of " +
                                           shown_or_empty(set));
                        return;
                    }
                    const std::string tag(iptc_tag_of(kind.field));
                    auto iptc = iptc_values(back, tag);
                    // No IPTC field of this tag means nothing more to check.
                    if (!iptc) return;
                    const std::string value = joined(*iptc);
                    // A cleared value (`set` none) with the IPTC field still present fails this
                    // test and is reported.
                    if (set && value == *set) return;
                    warnings.push_back("The " + label + " reads back as " + tamrel::quoted(value) + " in IPTC:" + tag +
                                       " instead of " + shown_or_empty(set));
                } else if constexpr (std::is_same_v<Kind, KeywordsChange<std::string>>) {
                    // The panel's keywords are checked first; IPTC is checked only when they read
                    // back as asked.
                    if (auto differs = keyword_difference(shown.keywords, kind.add, kind.remove)) {
                        warnings.push_back("The keywords read back as " + *differs);
                        return;
                    }
                    if (auto iptc = iptc_values(back, "Keywords")) {
                        if (auto differs = iptc_keyword_difference(*iptc, kind, shown.keywords, before))
                            warnings.push_back("The keywords read back as " + *differs + " in IPTC:Keywords");
                    }
                } else if constexpr (std::is_same_v<Kind, RatingChange>) {
                    // A cleared rating is expected to read back as 0 stars.
                    const Rating expected = Rating::value(kind.edit.value.value_or(0));
                    if (shown.rating != expected)
                        warnings.push_back("The rating reads back as " + rating_text(shown.rating) + " instead of " +
                                           rating_text(expected));
                }
            },
            change);
    }
    return warnings;
}

// These housekeeping tags are never reported, even when their values change.
std::vector<std::string> untouched_iptc_warnings(std::span<const Change> asked, const PhotoReading& before,
                                                 const PhotoReading& back) {
    // Tags that the edit writes, and those ExifTool keeps itself.
    std::vector<std::string> touched = {"CodedCharacterSet", "EnvelopeRecordVersion", "ApplicationRecordVersion"};
    for (const auto& change : asked) {
        // Each edited text field, the keywords and the IPTC date and time fields of a date change
        // are excluded from the comparison, since read_back_warnings covers them.
        if (const auto* text = std::get_if<TextChange<std::string>>(&change)) touched.emplace_back(iptc_tag_of(text->field));
        if (std::holds_alternative<KeywordsChange<std::string>>(change)) touched.emplace_back("Keywords");
        if (std::holds_alternative<DateChange>(change) || std::holds_alternative<DateFromFileModifiedTime>(change))
            touched.insert(touched.end(), {"DateCreated", "TimeCreated", "DigitalCreationDate", "DigitalCreationTime"});
    }
    std::vector<std::string> warnings;
    for (const auto& field : before.raw_fields) {
        if (field.group != "IPTC" || std::find(touched.begin(), touched.end(), field.name) != touched.end()) continue;
        const RawField* now = nullptr;
        // The loop does not stop at a match, so the last IPTC field with this name in the
        // read-back is used.
        for (const auto& candidate : back.raw_fields)
            if (candidate.group == "IPTC" && candidate.name == field.name) now = &candidate;
        // A field that is absent after the write is reported as "empty".
        if (now && now->value == field.value) continue;
        warnings.push_back("IPTC:" + field.name + " reads back as " +
                           (now ? tamrel::quoted(now->value) : std::string("empty")) + " instead of " +
                           tamrel::quoted(field.value));
    }
    return warnings;
}

std::vector<std::string> without_repeated_cuts(std::vector<std::string> lines, const std::vector<std::string>& read_back) {
    // A cut line is dropped only when a read-back warning names the same tag.
    constexpr std::string_view kCut = " exceeds length limit (truncated)";
    std::erase_if(lines, [&](const std::string& line) {
        const auto end = line.find(kCut);
        if (end == std::string::npos) return false;
        // The tag runs from the last "IPTC:" before the marker up to it, e.g. "IPTC:Keywords".
        const auto start = line.rfind("IPTC:", end);
        if (start == std::string::npos) return false;
        const std::string tag = line.substr(start, end - start);
        // Both warning forms count: untouched_iptc_warnings starts with "IPTC:<tag> ", and
        // read_back_warnings contains " in IPTC:<tag>" in the middle or at the end.
        return std::any_of(read_back.begin(), read_back.end(), [&](const std::string& warning) {
            return warning.starts_with(tag + " ") || warning.find(" in " + tag + " ") != std::string::npos ||
                   warning.ends_with(" in " + tag);
        });
    });
    // Lines without the marker or without an "IPTC:" before it are always kept.
    return lines;
}

WriteResult photo_failure(const AppError& error) {
    // InvalidInput and Internal have no lead of their own, so they fall back to CouldNotWrite,
    // keeping the error's message as the detail.
    return WriteResult::failed(lead_of_kind(error.kind).value_or(Lead::CouldNotWrite), error.message);
}

}  // namespace tamrel::writing
