// How a checked edit becomes ExifTool arguments: the typed texts go into files of a private
// temporary folder once per job (ExifTool reads them with -TAG<=FILE, so no typed text ever
// travels as an argument), and each photo's argument list is built from what ExifTool read from
// that photo just before: its format and the tags it already carries.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "exiftool/metadata.hpp"
#include "writing/metadata_edit.hpp"
#include "platform/temp_file.hpp"

namespace tamrel {

// What one argument does to one tag.
struct Assigned {
    enum class Form { FromFile, Value, Clear, AddFromFile, RemoveFromFile };
    Form form = Form::Clear;
    std::string text;  // the file's path or the value; empty for Clear

    static Assigned from_file(const std::filesystem::path& file) { return {Form::FromFile, file.native()}; }
    static Assigned value(std::string text) { return {Form::Value, std::move(text)}; }
    static Assigned clear() { return {Form::Clear, {}}; }
    static Assigned add_from_file(const std::filesystem::path& file) { return {Form::AddFromFile, file.native()}; }
    static Assigned remove_from_file(const std::filesystem::path& file) {
        return {Form::RemoveFromFile, file.native()};
    }
    friend bool operator==(const Assigned&, const Assigned&) = default;
};

using TagAssignment = std::pair<std::string, Assigned>;

// PNG photos are written tag by tag; JPEG, HEIC and TIFF through ExifTool's MWG tags.
enum class WriteMode { Mwg, Png };

namespace writing {

// "-TAG<=FILE", "-TAG=VALUE", "-TAG=", "-TAG+<=FILE" or "-TAG-<=FILE".
std::string argument_text(std::string_view tag, const Assigned& assigned);

// Whether the photo holds a tag "GROUP:NAME".
using HeldTest = std::function<bool(std::string_view tag)>;

// The IPTC tag ("IPTC:" and its name) that holds a text field where a photo has IPTC.
const char* iptc_text_tag(TextField field);

// What IPTC's keywords field holds of a keyword in UTF-8: ExifTool cuts one longer than the
// field's 64 bytes, and turns each byte of a character the cut split into ".".
std::string iptc_keyword_copy(std::string_view keyword);

// The (tag, assignment) pairs of one change, for a photo that shows `shown_keywords`. A change of
// the date from the file's time never comes here: each photo replaces it by its own date first.
std::vector<TagAssignment> targets(const PathChange& change, WriteMode mode, const HeldTest& holds, bool has_iptc,
                                   std::span<const std::string> shown_keywords);

// The main write's arguments for one photo, without the photo's path.
std::vector<std::string> write_arguments(const PhotoReading& reading, std::span<const PathChange> changes);

// The arguments of an exchange that must run before the main write, or none: it copies keywords
// kept only in IPTC into XMP (where ExifTool's MWG keywords look first), and it re-encodes IPTC
// text that is not declared UTF-8 when the main write is about to declare it so.
std::optional<std::vector<std::string>> preparation_arguments(const PhotoReading& reading,
                                                              std::span<const PathChange> changes);

// "2024-05-01T10:11:12" with "+02:00" -> "2024:05:01 10:11:12+02:00".
std::string exiftool_date(std::string_view local, const std::optional<std::string>& zone_offset);

// The value folder with its files, and the change list that names them.
struct ValueFiles {
    TempFolder folder;
    std::vector<PathChange> changes;
};

inline constexpr std::string_view kValueFolderPrefix = "tamrel-edit-";

// Makes the folder "tamrel-edit-XXXXXX" in the system's temporary folder and writes every text set
// value and keyword into "value-N" there, N counting from 0 in the order of the change list (a
// removed keyword's cut IPTC copy after the removed keywords). On failure nothing is left behind.
Result<ValueFiles> make_value_files(std::span<const Change> changes);

// Removes the folder; answers the clean-up problem's text when that fails.
std::optional<std::string> remove_value_files(ValueFiles files);

// Removes the value folders that runs which were killed left in the system's temporary folder,
// with what the user typed; those of running writes (in any window) stay.
void sweep_value_folders();

template <typename R>
struct ValueFilesRun {
    R result;
    std::optional<std::string> cleanup_problem;
};

// Runs `body` with the change list with paths between making the value files and removing them.
// A setup error is answered instead when the files cannot be made (the body does not run).
template <typename Body>
auto with_value_files(std::span<const Change> changes, Body&& body)
    -> Result<ValueFilesRun<std::invoke_result_t<Body, std::span<const PathChange>>>> {
    auto files = make_value_files(changes);
    if (!files) return fail(std::move(files.error()));
    auto result = std::forward<Body>(body)(std::span<const PathChange>(files->changes));
    auto problem = remove_value_files(std::move(*files));
    return ValueFilesRun<decltype(result)>{std::move(result), std::move(problem)};
}

}  // namespace writing

}  // namespace tamrel
