// The table of the 17 commands the page may call, their argument decoding, and the dispatcher
// that runs one and writes its response. Independent of the shell: tests drive it directly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/json.hpp"

namespace tamrel {

class SharedExifTool;
class Libraries;

// The shared values registered at start-up, and the application handle.
struct CommandContext {
    AppHandle* app = nullptr;
    std::shared_ptr<Libraries> libraries;
    std::shared_ptr<SharedExifTool> exiftool;
};

// What the page's call settles with: resolved with the result's JSON text, or rejected with the
// JSON text of the rejection value (an application error's object, or a plain string of the
// shell's own refusals).
struct Response {
    bool resolved = false;
    std::string json_text;

    static Response resolve(std::string text) { return {true, std::move(text)}; }
    static Response reject(const Json& value) { return {false, to_json_text(value)}; }
    friend bool operator==(const Response&, const Response&) = default;
};

// Whether `name` is one of the 17 commands (exact, case-sensitive).
bool is_command(std::string_view name);

// Decodes the arguments, runs the command synchronously on the calling thread and writes its
// response. A fatal error escapes as FatalError; `run_command` is the task-level wrapper.
Response dispatch(const CommandContext& context, std::string_view name, const Json& arguments);

// The top of a command task: dispatch, and turn a fatal error into the standard message on
// standard error plus a rejection with the fatal message, so the page's call never stays pending.
Response run_command(const CommandContext& context, std::string_view name, const Json& arguments);

// A call as the page sends it, JSON text {"command": name, "args": object}: read, then run as
// `run_command` does. Text that is not such a call is refused with the shell's own string.
Response answer_page_call(const CommandContext& context, std::string_view text);

}  // namespace tamrel
