// Reading JSON text that Tamrel did not write itself: the page's calls, ExifTool's answers and the
// answers stored in the index file. Such text may nest arbitrarily deep, and much of what is done
// with a JSON value afterwards (copying, comparing, writing it out) recurses once per level, so
// every reader here bounds the depth while it reads, without recursing itself.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tamrel {

// Deeper than any call of the page or any structure a photo file plausibly holds, and shallow
// enough for every recursive walk of a value on any of Tamrel's threads.
inline constexpr std::size_t kJsonDepthLimit = 64;

// Takes the place of an array or object nested below the depth limit in an answer.
inline constexpr std::string_view kCutJsonValue = "(nested too deeply)";

// A call from the page. Nesting deeper than the limit refuses the whole text. A key repeated in
// one object is kept as a second member (the value holds both), so that the decoder of that object
// can refuse it in its own words (`first_repeated_key`); looking a key up finds the first.
// The error is the reason the text could not be read.
std::expected<Json, std::string> read_page_json(std::string_view text);

// An answer of ExifTool's, or one stored in the index: an array or object nested deeper than the
// limit is replaced by the text `kCutJsonValue`, so one hostile value costs only itself. A
// repeated key keeps its last value in the first one's place.
std::expected<Json, std::string> read_answer_json(std::string_view text);

// The value of one member of an answer object, read on its own: cut as it would be read as part
// of the whole answer, where the object takes the first level.
std::expected<Json, std::string> read_answer_member_json(std::string_view text);

// The first key found twice in one object of `value`, looking at the outer objects first.
std::optional<std::string> first_repeated_key(const Json& value);

}  // namespace tamrel
