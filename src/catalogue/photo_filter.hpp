// Which photos of a library a list shows: a folder with everything below it, or one of the five
// smart collections of photos already read that lack a value. Also the collections' counts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json.hpp"

namespace tamrel {

enum class SmartCollection {
    MissingDate,
    MissingLocation,
    MissingCreator,
    MissingCopyright,
    MissingDescription,
};

inline constexpr std::array<SmartCollection, 5> kSmartCollections{
    SmartCollection::MissingDate,      SmartCollection::MissingLocation,    SmartCollection::MissingCreator,
    SmartCollection::MissingCopyright, SmartCollection::MissingDescription,
};

// "missingDate", ...: the JSON name.
std::string_view smart_collection_name(SmartCollection collection);
// The SQL condition on the photo table's columns that makes a read photo a member.
std::string_view smart_collection_condition(SmartCollection collection);
// The JSON string form; anything else answers the decoder's refusal text.
std::expected<SmartCollection, std::string> decode_smart_collection(const Json& value);

// A folder path relative to the library folder, "/" between components, no leading or trailing
// "/"; the empty path is the library folder itself. Every photo at any depth below it is listed.
struct FolderFilter {
    std::string path;
    friend bool operator==(const FolderFilter&, const FolderFilter&) = default;
};

struct CollectionFilter {
    SmartCollection collection;
    friend bool operator==(const CollectionFilter&, const CollectionFilter&) = default;
};

using PhotoFilter = std::variant<FolderFilter, CollectionFilter>;

// The "filter" argument of list_photos: {"kind": "folder", "path": ...} or
// {"kind": "smartCollection", "collection": ...}, or the same as a two-element array. Answers the
// refusal text on failure.
std::expected<PhotoFilter, std::string> decode_photo_filter(const Json& value);

// One count per collection.
struct SmartCollectionCounts {
    std::array<std::uint64_t, kSmartCollections.size()> counts{};

    std::uint64_t& operator[](SmartCollection collection) { return counts[static_cast<std::size_t>(collection)]; }
    std::uint64_t operator[](SmartCollection collection) const {
        return counts[static_cast<std::size_t>(collection)];
    }
    // An object with exactly the five names.
    Json to_json() const;
    friend bool operator==(const SmartCollectionCounts&, const SmartCollectionCounts&) = default;
};

}  // namespace tamrel
