/*
 * Starts a job's body on a named, detached thread. An exception that escapes the body becomes a
 * fatal report, and a failed thread start becomes an internal error before the body ever runs.
 */
#include "scanning/job_thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "platform/text.hpp"

namespace tamrel {

Result<void> start_job_thread(const char* name, std::string_view failure, std::function<void()> body) {
    try {
        std::thread thread([name, body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), name);
            try {
                body();
            } catch (...) {
                // Nothing above this thread could hear of it.
                report_fatal(describe_exception(std::current_exception()));
            }
        });
        // Nothing joins the thread, so whatever the body uses must outlive this call's return.
        thread.detach();
    } catch (const std::system_error& error) {
        return fail(AppError::internal(failure, io_error_text(error.code().value())));
    }
    return {};
}

}  // namespace tamrel
