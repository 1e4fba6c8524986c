#include "app/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/environment.hpp"
#include "exiftool/exiftool.hpp"
#include "platform/fatal.hpp"
#include "catalogue/library.hpp"
#include "writing/in_flight.hpp"
#include "writing/stopped_exiftool.hpp"
#include "writing/write_arguments.hpp"
#include "writing/write_job.hpp"

namespace tamrel {

std::expected<void, std::string> setup(AppHandle& app, CommandContext& state) {
    expect_that(!state.exiftool && !state.libraries, "the shared state is registered once");

    auto script = exiftool_script(app);
    if (!script) return std::unexpected(script.error().message);
    auto data_dir = app_data_dir(app);
    if (!data_dir) return std::unexpected(data_dir.error().message);

    state.exiftool = std::make_shared<SharedExifTool>(kPerlPath, *script);

    const auto thumbnails = *data_dir / "thumbnails";
    if (auto allowed = app.allow_folder(thumbnails); !allowed) {
        return std::unexpected("Could not allow the thumbnail folder: " + allowed.error());
    }

    state.libraries = std::make_shared<Libraries>(*data_dir / "index.sqlite", thumbnails);
    writing::sweep_value_folders();
    writing::use_in_flight_folder(*data_dir / "in-flight");
    // A photo the start puts back under its name is listed again, wherever a look or a scan found
    // it missing meanwhile; so is one that this run puts back later.
    writing::when_photo_put_back(put_back_noter(state.libraries));
    writing::recover_in_flight();
    // Photos a job wrote but could not have read again before it was cancelled or the run ended.
    catch_up_read_again(state.libraries);
    return {};
}

namespace {

void* context_thread_main(void* argument) {
    const auto& build = *static_cast<const std::function<void()>*>(argument);
    try {
        build();
    } catch (...) {
        const std::string message = describe_exception(std::current_exception());
        std::fprintf(stderr, "tamrel: the generated application context failed during creation: %s\n",
                     message.c_str());
        std::fflush(stderr);
        _exit(101);
    }
    return nullptr;
}

}  // namespace

void run_on_context_thread(const std::function<void()>& build) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) fatal("unable to create thread with 8MiB stack");
    pthread_t thread;
    const bool started =
        pthread_attr_setstacksize(&attributes, kContextThreadStack) == 0 &&
        pthread_create(&thread, &attributes, &context_thread_main, const_cast<std::function<void()>*>(&build)) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
}

}  // namespace tamrel
