/*
 * Decodes a photo filter from JSON and names the smart collections. A filter comes in one of two
 * shapes. One is an object tagged by "kind" with one more field: "path" for a folder, or
 * "collection" for a smart collection. The other is a two-element array holding the tag and that
 * value. Both shapes share the tag and value decoders, and errors come back as message text. Each
 * smart collection has one wire name, used both for decoding and as the key of its count, and one
 * condition text over the photo columns.
 */
#include "catalogue/photo_filter.hpp"

#include <optional>

#include "platform/decoding.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace {

std::unexpected<std::string> refuse(std::string reason) { return std::unexpected(std::move(reason)); }

enum class Kind { Folder, SmartCollection };

std::expected<Kind, std::string> decode_kind(const Json& value) {
    if (!value.is_string()) return refuse(invalid_type(value, "variant identifier"));
    const auto& name = value.get_ref<const std::string&>();
    if (name == "folder") return Kind::Folder;
    if (name == "smartCollection") return Kind::SmartCollection;
    return refuse("unknown variant `" + name + "`, expected `folder` or `smartCollection`");
}

// This is the one field allowed beside the tag, and it also names the field in the unknown-field
// and missing-field messages.
const char* field_of(Kind kind) { return kind == Kind::Folder ? "path" : "collection"; }

std::expected<PhotoFilter, std::string> decode_field(Kind kind, const Json& value) {
    if (kind == Kind::SmartCollection) {
        auto collection = decode_smart_collection(value);
        if (!collection) return refuse(std::move(collection.error()));
        return CollectionFilter{*collection};
    }
    if (!value.is_string()) return refuse(invalid_type(value, "a string"));
    return FolderFilter{value.get<std::string>()};
}

std::expected<PhotoFilter, std::string> decode_object(const Json& object) {
    // A member given twice was refused before decoding (the command table checks every object
    // of an argument). The tag is looked at before the variant's own field.
    const auto tag = object.find("kind");
    if (tag == object.end()) return refuse("missing field `kind`");
    auto kind = decode_kind(*tag);
    if (!kind) return refuse(std::move(kind.error()));

    const std::string field = field_of(*kind);
    // Stray keys are refused before the variant's field is looked for. For example,
    // {"kind":"folder","collection":"x"} answers "unknown field `collection`, expected `path`",
    // not a missing path.
    for (const auto& [key, value] : object.items()) {
        if (key != "kind" && key != field) return refuse("unknown field `" + key + "`, expected `" + field + "`");
    }
    const auto found = object.find(field);
    if (found == object.end()) return refuse("missing field `" + field + "`");
    return decode_field(*kind, *found);
}

std::expected<PhotoFilter, std::string> decode_array(const Json& array) {
    // An empty array is reported as a missing tag, the same as an object without "kind".
    if (array.empty()) return refuse("missing field `kind`");
    auto kind = decode_kind(array[0]);
    if (!kind) return refuse(std::move(kind.error()));
    // The tag is decoded before the length is checked, so ["other"] fails on the tag. ["folder"]
    // gives rest 0, and ["folder","a","b"] gives rest 2.
    const std::size_t rest = array.size() - 1;
    if (rest == 0) {
        return refuse(std::string("invalid length 0, expected struct variant PhotoFilter::") +
                      (*kind == Kind::Folder ? "Folder" : "SmartCollection") + " with 1 element");
    }
    if (rest > 1) return refuse("invalid length " + std::to_string(rest) + ", expected 1 element in sequence");
    return decode_field(*kind, array[1]);
}

}  // namespace

std::string_view smart_collection_name(SmartCollection collection) {
    switch (collection) {
        case SmartCollection::MissingDate: return "missingDate";
        case SmartCollection::MissingLocation: return "missingLocation";
        case SmartCollection::MissingCreator: return "missingCreator";
        case SmartCollection::MissingCopyright: return "missingCopyright";
        case SmartCollection::MissingDescription: return "missingDescription";
    }
    // This line is reached only by a value outside the enumerators, since every enumerator returns
    // inside the switch.
    return "missingDate";
}

std::string_view smart_collection_condition(SmartCollection collection) {
    switch (collection) {
        case SmartCollection::MissingDate: return "date_taken_local IS NULL";
        case SmartCollection::MissingLocation:
            // A photo counts as missing a location only when all six columns are null, so a city
            // alone keeps it out of the collection.
            return "latitude IS NULL AND longitude IS NULL AND country IS NULL AND region IS NULL AND city IS NULL "
                   "AND location_name IS NULL";
        case SmartCollection::MissingCreator: return "creator IS NULL";
        case SmartCollection::MissingCopyright: return "copyright IS NULL";
        case SmartCollection::MissingDescription: return "description IS NULL";
    }
    return "0";
}

std::expected<SmartCollection, std::string> decode_smart_collection(const Json& value) {
    if (!value.is_string()) return refuse(invalid_type(value, "variant identifier"));
    const auto& name = value.get_ref<const std::string&>();
    // The match is case-sensitive and uses the same names that to_json writes, so decoding and
    // encoding agree.
    for (const SmartCollection collection : kSmartCollections) {
        if (smart_collection_name(collection) == name) return collection;
    }
    return refuse("unknown variant `" + name +
                  "`, expected one of `missingDate`, `missingLocation`, `missingCreator`, `missingCopyright`, "
                  "`missingDescription`");
}

std::expected<PhotoFilter, std::string> decode_photo_filter(const Json& value) {
    if (value.is_object()) return decode_object(value);
    if (value.is_array()) return decode_array(value);
    return refuse(invalid_type(value, "internally tagged enum PhotoFilter"));
}

Json SmartCollectionCounts::to_json() const {
    Json object = Json::object();
    for (const SmartCollection collection : kSmartCollections) {
        // Each entry of kSmartCollections gives one key, named as the decoder expects, with its
        // count read through operator[].
        object[std::string(smart_collection_name(collection))] = (*this)[collection];
    }
    return object;
}

}  // namespace tamrel
