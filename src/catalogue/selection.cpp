#include "catalogue/selection.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/allocator.hpp"
#include "platform/fatal.hpp"
#include "catalogue/photo.hpp"
#include "catalogue/photo_file.hpp"

namespace tamrel {

namespace {

// Photos whose readings are held at once while a selection is merged: whole ExifTool runs, so
// a selection of stale photos takes no more runs than read in one go.
constexpr std::size_t kSelectionChunk = 10 * kCurrentReadingBatch;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A value's JSON text exactly as the answer would carry it: the merge compares these texts.
std::string serialized(const Json& value) {
    try {
        return to_json_text(value);
    } catch (const Json::exception&) {
        fatal("a metadata value serializes");
    }
}

// The distinct JSON texts of one field's values seen so far, and the first photo's value, which
// stands for all when there is one text only.
class FieldMerge {
public:
    void add(Json value) {
        texts_.insert(serialized(value));
        if (!first_) first_ = std::move(value);
    }
    FieldView view() && {
        expect_that(first_.has_value(), "merge has at least one reading");
        if (texts_.size() == 1) return SameValue{std::move(*first_)};
        return MixedValues{texts_.size()};
    }

private:
    std::unordered_set<std::string> texts_;
    std::optional<Json> first_;
};

// The same for an optional text, without writing each value as JSON: two texts have the same
// JSON text exactly when they are the same text, and no text has the JSON text of null.
class TextMerge {
public:
    void add(const std::optional<std::string>& text) {
        if (text) {
            texts_.insert(*text);
        } else {
            absent_ = true;
        }
        if (!first_) first_ = optional_text(text);
    }
    FieldView view() && {
        expect_that(first_.has_value(), "merge has at least one reading");
        const std::size_t distinct = texts_.size() + (absent_ ? 1 : 0);
        if (distinct == 1) return SameValue{std::move(*first_)};
        return MixedValues{distinct};
    }

private:
    std::unordered_set<std::string> texts_;
    bool absent_ = false;
    std::optional<Json> first_;
};

Json optional_json(const auto& value) { return value ? value->to_json() : Json(nullptr); }

// Takes the readings one at a time, in selection order, and keeps only what the answer shows, so
// a selection of any size costs the memory of its distinct values, not of its readings.
class SelectionMerge {
public:
    void add(const PhotoReading& reading) {
        const FriendlyMetadata& friendly = reading.friendly;
        date_taken_.add(optional_json(friendly.date_taken));
        coordinates_.add(optional_json(friendly.coordinates));
        altitude_.add(friendly.altitude ? float_json(*friendly.altitude) : Json(nullptr));
        country_.add(friendly.country);
        region_.add(friendly.region);
        city_.add(friendly.city);
        location_name_.add(friendly.location_name);
        title_.add(friendly.title);
        description_.add(friendly.description);
        creator_.add(friendly.creator);
        copyright_.add(friendly.copyright);
        camera_model_.add(reading.technical.camera_model);
        lens_.add(reading.technical.lens);
        format_.add(Json(std::string(photo_format_name(reading.technical.format))));
        total_size_ += reading.technical.file_size;

        // Each photo counts once per keyword, however often it lists it.
        carried_.clear();
        for (const std::string& keyword : friendly.keywords) {
            if (!carried_.insert(keyword).second) continue;
            if (auto place = places_.find(keyword); place != places_.end()) {
                ++keywords_[place->second].count;
            } else {
                places_.emplace(keyword, keywords_.size());
                keywords_.push_back(KeywordCount{keyword, 1});
            }
        }

        if (std::find(ratings_.begin(), ratings_.end(), friendly.rating) == ratings_.end()) {
            ratings_.push_back(friendly.rating);
        }
    }

    MergedFields result() && {
        MergedFields merged;
        merged.date_taken = std::move(date_taken_).view();
        merged.coordinates = std::move(coordinates_).view();
        merged.altitude = std::move(altitude_).view();
        merged.country = std::move(country_).view();
        merged.region = std::move(region_).view();
        merged.city = std::move(city_).view();
        merged.location_name = std::move(location_name_).view();
        merged.title = std::move(title_).view();
        merged.description = std::move(description_).view();
        merged.creator = std::move(creator_).view();
        merged.copyright = std::move(copyright_).view();
        merged.keywords = std::move(keywords_);
        expect_that(!ratings_.empty(), "merge has at least one reading");
        if (ratings_.size() == 1) {
            merged.rating = ratings_.front();
        } else {
            merged.rating = std::move(ratings_);
        }
        merged.technical.camera_model = std::move(camera_model_).view();
        merged.technical.lens = std::move(lens_).view();
        merged.technical.format = std::move(format_).view();
        merged.technical.total_size = total_size_;
        return merged;
    }

private:
    FieldMerge date_taken_, coordinates_, altitude_, format_;
    TextMerge country_, region_, city_, location_name_, title_, description_, creator_, copyright_, camera_model_, lens_;
    Bytes total_size_ = 0;
    std::vector<KeywordCount> keywords_;
    std::unordered_map<std::string, std::size_t> places_;  // keyword -> its place in `keywords_`
    std::unordered_set<std::string_view> carried_;         // the current reading's keywords
    std::vector<Rating> ratings_;
};

}  // namespace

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
    json["merged"] = merged ? merged->to_json() : Json(nullptr);
    Json photos = Json::array();
    for (const auto& photo : unreadable) photos.push_back(photo.to_json());
    json["unreadable"] = std::move(photos);
    return json;
}

FieldView field(std::span<const PhotoReading* const> readings,
                const std::function<const std::optional<std::string>&(const PhotoReading&)>& pick) {
    TextMerge merge;
    for (const PhotoReading* reading : readings) merge.add(pick(*reading));
    return std::move(merge).view();
}

MergedFields merge_readings(std::span<const PhotoReading* const> readings) {
    expect_that(!readings.empty(), "merge has at least one reading");
    SelectionMerge merge;
    for (const PhotoReading* reading : readings) merge.add(*reading);
    return std::move(merge).result();
}

Result<SelectionView> get_selection(Libraries& libraries, SharedExifTool& exiftool, std::span<const PhotoId> ids) {
    return get_selection(libraries, shared_batch_read(exiftool), ids);
}

Result<SelectionView> get_selection(Libraries& libraries, const BatchRead& read_batch, std::span<const PhotoId> ids) {
    if (ids.empty()) return fail(AppError::invalid_input("The selection names no photo"));
    std::unordered_set<PhotoId> seen;
    seen.reserve(ids.size());
    for (const PhotoId id : ids) {
        if (!seen.insert(id).second) {
            return fail(AppError::invalid_input("Photo " + std::to_string(id) + " is in the selection twice"));
        }
    }

    SelectionView view;
    view.photo_ids.assign(ids.begin(), ids.end());
    std::optional<SelectionMerge> merge;
    const auto chunk_at = [&](std::size_t start) {
        return ids.subspan(start, std::min(kSelectionChunk, ids.size() - start));
    };
    const auto open_chunk = [&libraries](std::span<const PhotoId> chunk) { return libraries.open_photos(chunk); };
    // A few hundred photos at a time: their readings are merged and dropped before the next ones
    // are looked at, so memory does not grow with the selection. The next photos' rows are read
    // from the index while the files of these are looked at and their readings rebuilt, so the
    // index and the cores both stay busy.
    auto next = std::async(std::launch::async, open_chunk, chunk_at(0));
    for (std::size_t start = 0; start < ids.size(); start += kSelectionChunk) {
        const auto chunk = chunk_at(start);
        auto photos = next.get();
        if (!photos) return fail(photos.error());
        if (start + kSelectionChunk < ids.size()) {
            next = std::async(std::launch::async, open_chunk, chunk_at(start + kSelectionChunk));
        }
        std::vector<char> backups(chunk.size());
        auto entries = current_readings_of(libraries, read_batch, chunk, std::move(*photos),
                                           metadata::RawFields::leave_out, [&](std::size_t i, const OpenPhoto& photo) {
                                               backups[i] = photo_file::has_backup(photo.absolute_path);
                                           });
        if (!entries) return fail(entries.error());
        expect_that(entries->size() == chunk.size(), "every photo got an answer above");
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            auto& entry = (*entries)[i];
            if (backups[i]) ++view.backup_count;
            if (entry.reading) {
                if (!merge) merge.emplace();
                merge->add(*entry.reading);
            } else {
                view.unreadable.push_back(UnreadablePhoto{chunk[i], std::move(entry.path), entry.reading.error().message});
            }
        }
    }
    if (merge) view.merged = std::move(*merge).result();
    // The rows and readings came and went on several threads, whose heaps would keep the freed
    // memory of a large selection until the next job gives it back.
    if (ids.size() > kSelectionChunk) give_back_freed_memory();
    return view;
}

}  // namespace tamrel
