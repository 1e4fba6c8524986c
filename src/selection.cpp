/*
 * Turns the metadata readings of a selected set of photos into one combined view and its JSON
 * answer. get_selection checks the ids, fetches each photo's current reading through a batch
 * reader, counts backups, and sets photos without a reading aside as unreadable. merge_readings
 * then folds the readable ones field by field. Most fields become either one shared value or a
 * count of distinct values, keywords become per-photo counts, and ratings keep every distinct
 * rating. Each view type's to_json writes the camelCase keys the answer carries.
 */
#include "selection.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "fatal.hpp"
#include "photo.hpp"
#include "photo_file.hpp"

namespace tamrel {

namespace {

// An absent text becomes JSON null, so in a merge "no value" counts as one more distinct value
// beside any text.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A value's JSON text exactly as the answer would carry it: the merge compares these texts.
std::string serialized(const Json& value) {
    // A value that fails to serialize goes to fatal instead of yielding a text to compare.
    try {
        return to_json_text(value);
    } catch (const Json::exception&) {
        fatal("a metadata value serializes");
    }
}

// One pass over the readings with a set of JSON texts; the first photo's value stands for all
// when there is one text only.
template <typename Pick>
FieldView merge_values(std::span<const PhotoReading* const> readings, Pick pick) {
    expect_that(!readings.empty(), "merge has at least one reading");
    std::unordered_set<std::string> texts;
    std::optional<Json> first;
    for (const PhotoReading* reading : readings) {
        // Values are compared by their text, not as Json objects. For example, titles "A", null
        // and "A" give the two texts "\"A\"" and "null", so the result is MixedValues{2}. Three
        // "A" titles give SameValue holding the first photo's Json.
        Json value = pick(*reading);
        texts.insert(serialized(value));
        // Only the first value is kept: when every text agrees it is the one returned, and the
        // equal values after it are dropped.
        if (!first) first = std::move(value);
    }
    if (texts.size() == 1) return SameValue{std::move(*first)};
    // A mixed field carries only how many distinct texts there were, not the values themselves.
    return MixedValues{texts.size()};
}

// Counts, for each keyword, how many photos carry it, listed in the order keywords are first met.
// A keyword repeated within one photo counts once: readings [x, y, x] and [y] give x:1 and y:2.
std::vector<KeywordCount> count_keywords(std::span<const PhotoReading* const> readings) {
    std::vector<KeywordCount> counts;
    std::unordered_map<std::string_view, std::size_t> places;  // views into `counts`' own texts
    places.reserve(readings.size());
    for (const PhotoReading* reading : readings) {
        // Made fresh for each reading, so duplicates are skipped within a photo but still counted
        // across photos.
        std::unordered_set<std::string_view> carried;
        for (const std::string& keyword : reading->friendly.keywords) {
            if (!carried.insert(keyword).second) continue;
            if (auto place = places.find(keyword); place != places.end()) {
                ++counts[place->second].count;
                continue;
            }
            counts.push_back(KeywordCount{keyword, 1});
            // The views must not point into `counts` (it reallocates); the reading's text lives
            // for the whole merge.
            places.emplace(std::string_view(keyword), counts.size() - 1);
        }
    }
    return counts;
}

// Keeps each distinct rating once, in first-seen order, compared with Rating's ==. The linear
// search per reading costs readings times distinct ratings. One distinct rating gives the Rating
// itself; several give the whole list.
RatingView merge_ratings(std::span<const PhotoReading* const> readings) {
    expect_that(!readings.empty(), "merge has at least one reading");
    std::vector<Rating> distinct;
    for (const PhotoReading* reading : readings) {
        const Rating& rating = reading->friendly.rating;
        if (std::find(distinct.begin(), distinct.end(), rating) == distinct.end()) distinct.push_back(rating);
    }
    if (distinct.size() == 1) return distinct.front();
    return distinct;
}

}  // namespace

// Writes {"kind":"same","value":…} or {"kind":"mixed","distinctCount":n}. Unlike rating_view_json,
// a mixed field lists no values.
Json field_view_json(const FieldView& view) {
    Json json = Json::object();
    if (const auto* same = std::get_if<SameValue>(&view)) {
        json["kind"] = "same";
        json["value"] = same->value;
    } else {
        json["kind"] = "mixed";
        json["distinctCount"] = std::get<MixedValues>(view).distinct_count;
    }
    return json;
}

Json KeywordCount::to_json() const {
    Json json = Json::object();
    json["keyword"] = keyword;
    json["count"] = count;
    return json;
}

Json rating_view_json(const RatingView& view) {
    Json json = Json::object();
    if (const auto* same = std::get_if<Rating>(&view)) {
        json["kind"] = "same";
        json["value"] = same->to_json();
    } else {
        json["kind"] = "mixed";
        Json values = Json::array();
        for (const auto& rating : std::get<std::vector<Rating>>(view)) values.push_back(rating.to_json());
        json["values"] = std::move(values);
    }
    return json;
}

Json TechnicalView::to_json() const {
    Json json = Json::object();
    json["cameraModel"] = field_view_json(camera_model);
    json["lens"] = field_view_json(lens);
    json["format"] = field_view_json(format);
    json["totalSize"] = total_size;
    return json;
}

Json MergedFields::to_json() const {
    Json json = Json::object();
    json["dateTaken"] = field_view_json(date_taken);
    json["coordinates"] = field_view_json(coordinates);
    json["altitude"] = field_view_json(altitude);
    json["country"] = field_view_json(country);
    json["region"] = field_view_json(region);
    json["city"] = field_view_json(city);
    json["locationName"] = field_view_json(location_name);
    json["title"] = field_view_json(title);
    json["description"] = field_view_json(description);
    json["creator"] = field_view_json(creator);
    json["copyright"] = field_view_json(copyright);
    Json keyword_counts = Json::array();
    for (const auto& keyword : keywords) keyword_counts.push_back(keyword.to_json());
    json["keywords"] = std::move(keyword_counts);
    json["rating"] = rating_view_json(rating);
    json["technical"] = technical.to_json();
    return json;
}

Json UnreadablePhoto::to_json() const {
    Json json = Json::object();
    json["photoId"] = photo_id;
    json["path"] = path;
    json["detail"] = detail;
    return json;
}

Json SelectionView::to_json() const {
    Json json = Json::object();
    json["photoIds"] = photo_ids;
    json["backupCount"] = backup_count;
    // merged is empty when no photo in the selection could be read, and the answer then carries
    // null.
    json["merged"] = merged ? merged->to_json() : Json(nullptr);
    Json photos = Json::array();
    for (const auto& photo : unreadable) photos.push_back(photo.to_json());
    json["unreadable"] = std::move(photos);
    return json;
}

// Adapts a picker that returns a reference to an optional text inside the reading, so merge_values
// can compare its Json form.
FieldView field(std::span<const PhotoReading* const> readings,
                const std::function<const std::optional<std::string>&(const PhotoReading&)>& pick) {
    return merge_values(readings, [&](const PhotoReading& reading) { return optional_text(pick(reading)); });
}

MergedFields merge_readings(std::span<const PhotoReading* const> readings) {
    // This is the same precondition as in the merge helpers; get_selection calls this only when at
    // least one photo is readable.
    expect_that(!readings.empty(), "merge has at least one reading");
    using Text = const std::optional<std::string>&;
    MergedFields merged;
    merged.date_taken = merge_values(readings, [](const PhotoReading& r) {
        return r.friendly.date_taken ? r.friendly.date_taken->to_json() : Json(nullptr);
    });
    merged.coordinates = merge_values(readings, [](const PhotoReading& r) {
        return r.friendly.coordinates ? r.friendly.coordinates->to_json() : Json(nullptr);
    });
    merged.altitude = merge_values(readings, [](const PhotoReading& r) {
        // Altitudes go through float_json, so two altitudes count as the same only when their
        // written texts match.
        return r.friendly.altitude ? float_json(*r.friendly.altitude) : Json(nullptr);
    });
    merged.country = field(readings, [](const PhotoReading& r) -> Text { return r.friendly.country; });
    merged.region = field(readings, [](const PhotoReading& r) -> Text { return r.friendly.region; });
    merged.city = field(readings, [](const PhotoReading& r) -> Text { return r.friendly.city; });
    merged.location_name = field(readings, [](const PhotoReading& r) -> Text { return r.friendly.location_name; });
    merged.title = field(readings, [](const PhotoReading& r) -> Text { return r.friendly.title; });
    merged.description = field(readings, [](const PhotoReading& r) -> Text { return r.friendly.description; });
    merged.creator = field(readings, [](const PhotoReading& r) -> Text { return r.friendly.creator; });
    merged.copyright = field(readings, [](const PhotoReading& r) -> Text { return r.friendly.copyright; });
    merged.keywords = count_keywords(readings);
    merged.rating = merge_ratings(readings);
    merged.technical.camera_model = field(readings, [](const PhotoReading& r) -> Text { return r.technical.camera_model; });
    merged.technical.lens = field(readings, [](const PhotoReading& r) -> Text { return r.technical.lens; });
    // Formats are compared by the text of their names, since merge_values works on Json values.
    merged.technical.format = merge_values(
        readings, [](const PhotoReading& r) { return Json(std::string(photo_format_name(r.technical.format))); });
    // The sum covers readable photos only; unreadable ones add no size.
    for (const PhotoReading* reading : readings) merged.technical.total_size += reading->technical.file_size;
    return merged;
}

Result<SelectionView> get_selection(Libraries& libraries, SharedExifTool& exiftool, std::span<const PhotoId> ids) {
    // Wraps the shared ExifTool in the batch reader that the other overload reads with.
    return get_selection(libraries, shared_batch_read(exiftool), ids);
}

Result<SelectionView> get_selection(Libraries& libraries, const BatchRead& read_batch, std::span<const PhotoId> ids) {
    // An empty selection and a photo listed twice are both refused before anything is read; ids
    // [4, 7, 4] fail on the second 4.
    if (ids.empty()) return fail(AppError::invalid_input("The selection names no photo"));
    std::unordered_set<PhotoId> seen;
    seen.reserve(ids.size());
    for (const PhotoId id : ids) {
        if (!seen.insert(id).second) {
            return fail(AppError::invalid_input("Photo " + std::to_string(id) + " is in the selection twice"));
        }
    }

    // The code pairs entries with ids by position, each entry either a reading or an error. A
    // failure of the call as a whole fails the selection.
    auto entries = current_readings(libraries, read_batch, ids);
    if (!entries) return fail(entries.error());
    expect_that(entries->size() == ids.size(), "every photo got an answer above");

    SelectionView view;
    view.photo_ids.assign(ids.begin(), ids.end());
    std::vector<const PhotoReading*> readable;
    readable.reserve(ids.size());
    // One look at each photo's row serves both its backup and, when unreadable, its path.
    for (std::size_t position = 0; position < ids.size(); ++position) {
        // A photo that cannot be opened fails the whole selection, even if its reading succeeded.
        auto photo = libraries.open_photo(ids[position]);
        if (!photo) return fail(photo.error());
        // Backups are counted over every photo in the selection, readable or not.
        if (photo_file::has_backup(photo->absolute_path)) ++view.backup_count;
        const auto& entry = (*entries)[position];
        if (entry) {
            // These pointers point into entries, which outlives the merge_readings call below.
            readable.push_back(&*entry);
        } else {
            // The stored path can be moved out, since photo is not touched again in this
            // iteration.
            view.unreadable.push_back(UnreadablePhoto{ids[position], std::move(photo->stored.listed.path),
                                                      entry.error().message});
        }
    }
    if (!readable.empty()) view.merged = merge_readings(readable);
    return view;
}

}  // namespace tamrel
