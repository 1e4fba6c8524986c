// Start-up that needs no window: the setup step that registers the shared state, and the thread
// on which the application context is built.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/app_handle.hpp"
#include "app/commands.hpp"

namespace tamrel {

// Resolves the ExifTool script and the data folder, registers the shared ExifTool handle, admits
// the data folder's "thumbnails" folder to the asset allow-list and registers the shared library
// state, in that order; the first failure ends it with its text. It creates and reads nothing on
// disk, except that it then removes the value folders of writes that killed runs left in the
// temporary folder and, by the records in the data folder's "in-flight", what their writes and
// restores left beside photos (never failing). `state` must not hold registered values yet.
std::expected<void, std::string> setup(AppHandle& app, CommandContext& state);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. Failing to create the
// thread is a fatal error; a fatal error while building ends the process with status 101 after a
// one-line message on standard error.
void run_on_context_thread(const std::function<void()>& build);

template <typename T>
T build_on_context_thread(const std::function<T()>& build) {
    std::optional<T> built;
    run_on_context_thread([&] { built.emplace(build()); });
    return *std::move(built);
}

}  // namespace tamrel
