/*
 * Turns one call from the page into a response. The dispatcher looks the command name up in a
 * fixed table and hands the handler an Arguments reader over the call's argument object. It then
 * turns the handler's Reply or error into a resolved or rejected Response. Arguments are decoded
 * only as each handler asks for them, and the first refused one throws ArgumentRefusal, which
 * dispatch catches and answers with its text. Any other exception leaves dispatch and becomes a
 * fatal report plus a rejection in run_command, while answer_page_call first parses the raw call
 * text and checks its shape.
 */
#include "app/commands.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "platform/allocator.hpp"
#include "platform/decoding.hpp"
#include "app/environment.hpp"
#include "platform/error.hpp"
#include "platform/fatal.hpp"
#include "scanning/image.hpp"
#include "platform/json_reader.hpp"
#include "catalogue/library.hpp"
#include "catalogue/library_commands.hpp"
#include "writing/metadata_edit.hpp"
#include "catalogue/photo.hpp"
#include "catalogue/photo_filter.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_catalogue.hpp"
#include "catalogue/selection.hpp"
#include "platform/text.hpp"
#include "writing/write_job.hpp"

namespace tamrel {

namespace {

// Answers from this size on give the allocator's free memory back after them.
constexpr std::size_t kLargeAnswer = 1 << 20;

// A refused argument: the rejection string is made at the throw site and answered as is.
struct ArgumentRefusal {
    // Thrown from inside a handler by any accessor that cannot decode its key; dispatch catches it
    // and rejects with this text unchanged, so the page sees both the key and the command it
    // concerns.
    std::string text;
};

// Each decoder answers the value or the reason it was refused.
std::expected<std::int64_t, std::string> decode_i64(const Json& value) {
    // Signed integers pass straight through; unsigned ones also count as integers to the reader,
    // so they take the next branch, and anything else, such as a float or a string, is a type
    // error.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // An unsigned value above the signed maximum, for example 2^63, is refused as a bad value
        // rather than wrapping to a negative id.
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
        return std::unexpected(invalid_value(value, "i64"));
    }
    return std::unexpected(invalid_type(value, "i64"));
}

std::expected<std::uint64_t, std::string> decode_u64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // Mirror of decode_i64: a signed value is accepted only when non-negative, so -1 is
        // refused as an invalid u64 instead of becoming 2^64-1.
        if (number >= 0) return static_cast<std::uint64_t>(number);
        return std::unexpected(invalid_value(value, "u64"));
    }
    return std::unexpected(invalid_type(value, "u64"));
}

// Decodes the arguments of one command in the order the command asks for them.
class Arguments {
public:
    // Holds only references, so the name and the argument object must outlive it; dispatch keeps
    // both alive for the whole handler call, the name being the table's own static text.
    Arguments(std::string_view command, const Json& object) : command_(command), object_(object) {}

    std::int64_t id(const char* key) { return take(key, decode_i64); }
    std::uint64_t job_id(const char* key) { return take(key, decode_u64); }

    std::string text(const char* key) {
        return take(key, [](const Json& value) -> std::expected<std::string, std::string> {
            if (value.is_string()) return value.get<std::string>();
            return std::unexpected(invalid_type(value, "a string"));
        });
    }

    std::vector<std::int64_t> ids(const char* key) {
        return take(key, [](const Json& value) -> std::expected<std::vector<std::int64_t>, std::string> {
            if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
            std::vector<std::int64_t> out;
            out.reserve(value.size());
            // Every element must decode as an i64; the first bad one rejects the whole list with
            // that element's reason, and an empty array yields an empty list.
            for (const auto& element : value) {
                auto id = decode_i64(element);
                if (!id) return std::unexpected(id.error());
                out.push_back(*id);
            }
            return out;
        });
    }

    PhotoFilter filter(const char* key) { return take(key, decode_photo_filter); }

    // A key that callers may leave out, meaning false.
    bool optional_flag(const char* key) {
        // A missing key, or an argument value that is not an object at all, reads as false without
        // error, but a present key still goes through take, so a non-boolean or repeated value is
        // refused.
        if (!object_.is_object() || !object_.contains(key)) return false;
        return take(key, [](const Json& value) -> std::expected<bool, std::string> {
            if (value.is_boolean()) return value.get<bool>();
            return std::unexpected(invalid_type(value, "a boolean"));
        });
    }

    MetadataEdit edit(const char* key) { return take(key, writing::decode_edit); }

private:
    template <typename Decoder>
    auto take(const char* key, Decoder decoder) -> typename std::invoke_result_t<Decoder, const Json&>::value_type {
        const Json& value = lookup(key);
        // The page's reader keeps a repeated key as a second member: any object of the argument
        // with one is refused here, before its decoder could take either value.
        if (auto repeated = first_repeated_key(value)) refuse(key, "duplicate field `" + *repeated + "`");
        auto decoded = decoder(value);
        // refuse wraps the decoder's reason with the key and command name and throws, so the
        // dereference below runs only for a decoded value.
        if (!decoded) refuse(key, decoded.error());
        return *std::move(decoded);
    }

    // Walks every member instead of stopping at the first match, so a key given twice at the top
    // level is refused rather than one copy being picked; a non-object argument value has no
    // members and so reports each key as missing.
    const Json& lookup(const char* key) {
        if (object_.is_object()) {
            const Json* found = nullptr;
            for (const auto& [name, value] : object_.items()) {
                if (name != key) continue;
                if (found) refuse(key, "duplicate field `" + std::string(key) + "`");
                found = &value;
            }
            if (found) return *found;
        }
        refuse(key, "command " + std::string(command_) + " missing required key " + key);
    }

    [[noreturn]] void refuse(const char* key, const std::string& reason) {
        throw ArgumentRefusal{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                              "`: " + reason};
    }

    std::string_view command_;
    const Json& object_;
};

// A command's answer: a JSON value, or the JSON text of one that the command wrote itself (a
// photo list can be large enough that building the value first would double its cost).
class Reply {
public:
    // This is the only constructor, so text() first builds an empty Json and then switches the
    // variant to the string alternative.
    Reply(Json value) : value_(std::in_place_index<0>, std::move(value)) {}
    static Reply text(std::string json_text) {
        Reply reply{Json()};
        reply.value_.emplace<1>(std::move(json_text));
        return reply;
    }
    // Rvalue-qualified because it moves the stored text out, so a Reply is read once; a Json value
    // is serialised here, while a text reply is passed on unchanged.
    std::string into_text() && {
        if (auto* value = std::get_if<0>(&value_)) return to_json_text(*value);
        return std::get<1>(std::move(value_));
    }

private:
    std::variant<Json, std::string> value_;
};

using CommandResult = Result<Reply>;
using Handler = CommandResult (*)(const CommandContext&, Arguments&);

// A table row pairing the exact name the page sends with a capture-free lambda, which converts to
// the plain function pointer Handler.
struct Command {
    std::string_view name;
    Handler handler;
};

// Each entry decodes its arguments in the table's order, then calls the command's function.
constexpr std::array<Command, 17> kCommands{{
    {"check_environment",
     [](const CommandContext& c, Arguments&) -> CommandResult {
         // Takes no arguments, so the reader is never consulted and any keys the page sends are
         // ignored.
         auto environment = check_environment(*c.app);
         if (!environment) return fail(environment.error());
         return environment->to_json();
     }},
    {"list_libraries",
     [](const CommandContext& c, Arguments&) -> CommandResult {
         auto libraries = list_libraries(*c.libraries);
         if (!libraries) return fail(libraries.error());
         Json answer = Json::array();
         for (const auto& library : *libraries) answer.push_back(library.to_json());
         return answer;
     }},
    {"open_library",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const std::string root = a.text("root");
         auto library = open_library(*c.app, *c.libraries, root);
         if (!library) return fail(library.error());
         return library->to_json();
     }},
    {"reopen_library",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const auto id = a.id("libraryId");
         auto library = reopen_library(*c.app, *c.libraries, id);
         if (!library) return fail(library.error());
         return library->to_json();
     }},
    {"remove_library",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const auto id = a.id("libraryId");
         if (auto removed = remove_library(*c.libraries, id); !removed) return fail(removed.error());
         return Json(nullptr);
     }},
    {"library_info",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const auto id = a.id("libraryId");
         auto info = library_info(*c.libraries, id);
         if (!info) return fail(info.error());
         return info->to_json();
     }},
    {"list_folders",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const auto id = a.id("libraryId");
         auto root = list_folders(*c.libraries, id);
         if (!root) return fail(root.error());
         return root->to_json();
     }},
    {"list_photos",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const auto id = a.id("libraryId");
         const auto filter = a.filter("filter");
         // The columns flag is optional and read last, after libraryId and filter, so a refusal of
         // either of those is the one reported.
         const auto form = a.optional_flag("columns") ? PhotoListForm::Columns : PhotoListForm::Summaries;
         // The list comes back already as JSON text and is returned as a text Reply, so no Json
         // value of the whole list is built.
         auto text = list_photos_json(*c.libraries, id, filter, form);
         if (!text) return fail(text.error());
         return Reply::text(*std::move(text));
     }},
    {"smart_collection_counts",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const auto id = a.id("libraryId");
         // The library's root must open first; if it cannot, that error is answered and the index
         // is never queried.
         if (auto open = c.libraries->open_root(id); !open) return fail(open.error());
         auto counts = c.libraries->index().smart_collection_counts(id);
         if (!counts) return fail(counts.error());
         return counts->to_json();
     }},
    {"get_photo",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const PhotoId id = a.id("photoId");
         auto detail = get_photo(*c.libraries, *c.exiftool, id);
         if (!detail) return fail(detail.error());
         return detail->to_json();
     }},
    {"get_raw_metadata",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const PhotoId id = a.id("photoId");
         auto fields = get_raw_metadata(*c.libraries, id);
         if (!fields) return fail(fields.error());
         Json answer = Json::array();
         for (const auto& field : *fields) answer.push_back(field.to_json());
         return answer;
     }},
    {"get_selection",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const auto ids = a.ids("photoIds");
         auto view = get_selection(*c.libraries, *c.exiftool, ids);
         if (!view) return fail(view.error());
         return view->to_json();
     }},
    {"start_scan",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const LibraryId library = a.id("libraryId");
         // Each scan gets its own catalogue bound to the shared library set, index and thumbnail
         // store and to a reader over the shared ExifTool, handed to the job by shared pointer.
         auto catalogue = std::make_shared<LibraryCatalogue>(*c.libraries, c.libraries->index(), c.libraries->thumbnails(),
                                                             library_reader(c.libraries, c.exiftool));
         auto job = start_scan(*c.app, *c.libraries, std::move(catalogue), library,
                               default_scan_settings(make_thumbnail));
         if (!job) return fail(job.error());
         return Json(*job);
     }},
    {"cancel_scan",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         // Job ids decode as u64, unlike library and photo ids, so a negative jobId is refused
         // here rather than looked up.
         const JobId job = a.job_id("jobId");
         if (auto cancelled = c.libraries->cancel_scan(job); !cancelled) return fail(cancelled.error());
         return Json(nullptr);
     }},
    {"write_metadata",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const auto ids = a.ids("photoIds");
         // photoIds is decoded before edit, so a bad id list is the refusal reported even when the
         // edit is bad too.
         auto edit = a.edit("edit");
         auto job = write_metadata(*c.app, c.libraries, c.exiftool, ids, std::move(edit));
         if (!job) return fail(job.error());
         return Json(*job);
     }},
    {"restore_original",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const auto ids = a.ids("photoIds");
         auto job = restore_original(*c.app, c.libraries, c.exiftool, ids);
         if (!job) return fail(job.error());
         return Json(*job);
     }},
    {"cancel_write",
     [](const CommandContext& c, Arguments& a) -> CommandResult {
         const JobId job = a.job_id("jobId");
         if (auto cancelled = c.libraries->cancel_write(job); !cancelled) return fail(cancelled.error());
         return Json(nullptr);
     }},
}};

const Command* find_command(std::string_view name) {
    // Names are 9 to 23 bytes long; the length rules out most candidates before any byte compare.
    if (name.size() < 9 || name.size() > 23) return nullptr;
    // A name that passes the length check is compared with each of the 17 entries in table order;
    // the names are distinct, so at most one matches.
    for (const auto& command : kCommands) {
        if (command.name.size() == name.size() && command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

Response dispatch(const CommandContext& context, std::string_view name, const Json& arguments) {
    const Command* command = find_command(name);
    if (!command) return Response::reject(Json("Command " + std::string(name) + " not found"));
    // Needs an initial value because Reply has no default constructor; the handler's result always
    // replaces it, or the catch returns first, or an exception leaves the function.
    CommandResult result = fail(AppError{});
    try {
        // The handler decodes its own arguments, so an ArgumentRefusal from any accessor lands in
        // this catch, while every other exception passes on to the caller.
        Arguments decoded(command->name, arguments);
        result = command->handler(context, decoded);
    } catch (const ArgumentRefusal& refusal) {
        return Response::reject(Json(refusal.text));
    }
    // An application error is rejected with its JSON object, unlike the plain strings used for
    // unknown commands and refused arguments.
    if (!result) return Response::reject(result.error().to_json());
    // The text's length decides the trim below: with kLargeAnswer at 1 << 20, an answer of
    // 1,048,576 bytes or more triggers it.
    Response response = Response::resolve(std::move(*result).into_text());
    // An answer this large was built from as many small blocks, now free but kept by the allocator
    // in the holes they leave (some 20 MiB after a list of 100,000 photos), for as long as the
    // library stays open. A trim costs a few milliseconds next to such a call.
    if (response.json_text.size() >= kLargeAnswer) give_back_freed_memory();
    return response;
}

Response run_command(const CommandContext& context, std::string_view name, const Json& arguments) {
    try {
        // Refused arguments are already answered inside dispatch; anything caught here, a fatal
        // error included, is described, reported and still rejected, so the call gets an answer.
        return dispatch(context, name, arguments);
    } catch (...) {
        const std::string message = describe_exception(std::current_exception());
        report_fatal(message);
        return Response::reject(Json(message));
    }
}

Response answer_page_call(const CommandContext& context, std::string_view text) {
    // One rejection serves every shape error: text that does not parse, a value that is not an
    // object, a repeated command or args key, or a missing or non-string command.
    const Response unreadable = Response::reject(Json("The page's call could not be read"));
    const auto call = read_page_json(text);
    if (!call || !call->is_object()) return unreadable;
    const Json* command = nullptr;
    const Json* arguments = nullptr;
    for (const auto& [key, value] : call->items()) {
        // Only the command and args keys are tracked and other keys are skipped; seeing either
        // tracked key a second time makes the call unreadable.
        const Json** slot = key == "command" ? &command : key == "args" ? &arguments : nullptr;
        if (!slot) continue;
        if (*slot) return unreadable;  // which of the two would it mean?
        *slot = &value;
    }
    if (!command || !command->is_string()) return unreadable;
    // A call without args runs against an empty object, so a command that needs a key is refused
    // as missing it rather than the call being unreadable; args that are not an object end the
    // same way.
    static const Json no_arguments = Json::object();
    return run_command(context, command->get_ref<const std::string&>(), arguments ? *arguments : no_arguments);
}

}  // namespace tamrel
