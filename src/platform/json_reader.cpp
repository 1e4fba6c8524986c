#include "platform/json_reader.hpp"

#include <deque>
#include <unordered_set>
#include <vector>

namespace tamrel {

namespace {

// Builds the value from the reader's events. The reader keeps its own nesting state in a flat
// list, so nothing here recurses however deep the text goes.
class Builder {
public:
    enum class TooDeep { Refuse, Cut };
    enum class Repeated { KeepEach, LastWins };

    // `outer_levels`: the levels the text's value stands below in a larger text, which count
    // towards the depth limit as though they were read here.
    Builder(TooDeep too_deep, Repeated repeated, std::size_t outer_levels = 0)
        : too_deep_(too_deep), repeated_(repeated), outer_levels_(outer_levels) {}

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool flag) { return value(Json(flag)); }
    bool number_integer(Json::number_integer_t number) { return value(Json(number)); }
    bool number_unsigned(Json::number_unsigned_t number) { return value(Json(number)); }
    bool number_float(Json::number_float_t number, const Json::string_t&) { return value(Json(number)); }
    bool string(Json::string_t& text) { return value(Json(std::move(text))); }
    bool binary(Json::binary_t& bytes) { return value(Json(std::move(bytes))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        if (skipped_ == 0) key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    std::expected<Json, std::string> finish(bool read) && {
        if (!read) {
            if (error_.empty()) error_ = "the text could not be read";
            return std::unexpected(std::move(error_));
        }
        return std::move(root_);
    }

private:
    // Puts a value where the text has it: the root, the next element of an array, or the member
    // named by the last key.
    Json* place(Json item) {
        if (open_.empty()) {
            root_ = std::move(item);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(item));
            return &elements.back();
        }
        auto& members = parent.get_ref<Json::object_t&>();
        if (repeated_ == Repeated::KeepEach) {
            // The object's members are a list in document order; a repeated key becomes a second
            // entry instead of replacing the first.
            members.emplace_back(std::move(key_), std::move(item));
            return &members.back().second;
        }
        Json& slot = members[key_];
        slot = std::move(item);
        return &slot;
    }

    bool value(Json item) {
        if (skipped_ == 0) place(std::move(item));
        return true;
    }

    bool open(Json container) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        if (outer_levels_ + open_.size() >= kJsonDepthLimit) {
            if (too_deep_ == TooDeep::Refuse) {
                error_ = "it nests deeper than " + std::to_string(kJsonDepthLimit) + " levels";
                return false;
            }
            place(Json(std::string(kCutJsonValue)));
            skipped_ = 1;
            return true;
        }
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        if (skipped_ > 0) --skipped_;
        else open_.pop_back();
        return true;
    }

    TooDeep too_deep_;
    Repeated repeated_;
    std::size_t outer_levels_;
    Json root_;
    // The arrays and objects still open, outermost first. A container's address stays valid while
    // it is open: its parent gets no further element until it is closed.
    std::vector<Json*> open_;
    std::string key_;
    // Levels entered below a cut container (0 when not inside one).
    std::size_t skipped_ = 0;
    std::string error_;
};

std::expected<Json, std::string> read_json(std::string_view text, Builder::TooDeep too_deep,
                                           Builder::Repeated repeated, std::size_t outer_levels = 0) {
    Builder builder(too_deep, repeated, outer_levels);
    const bool read = Json::sax_parse(text, &builder);
    return std::move(builder).finish(read);
}

}  // namespace

std::expected<Json, std::string> read_page_json(std::string_view text) {
    return read_json(text, Builder::TooDeep::Refuse, Builder::Repeated::KeepEach);
}

std::expected<Json, std::string> read_answer_json(std::string_view text) {
    return read_json(text, Builder::TooDeep::Cut, Builder::Repeated::LastWins);
}

std::expected<Json, std::string> read_answer_member_json(std::string_view text) {
    return read_json(text, Builder::TooDeep::Cut, Builder::Repeated::LastWins, 1);
}

std::optional<std::string> first_repeated_key(const Json& value) {
    std::deque<const Json*> waiting{&value};
    while (!waiting.empty()) {
        const Json& current = *waiting.front();
        waiting.pop_front();
        if (current.is_object()) {
            std::unordered_set<std::string_view> seen;
            for (const auto& [key, member] : current.get_ref<const Json::object_t&>()) {
                if (!seen.insert(key).second) return key;
            }
            for (const auto& [key, member] : current.get_ref<const Json::object_t&>()) {
                if (member.is_structured()) waiting.push_back(&member);
            }
        } else if (current.is_array()) {
            for (const auto& element : current) {
                if (element.is_structured()) waiting.push_back(&element);
            }
        }
    }
    return std::nullopt;
}

}  // namespace tamrel
