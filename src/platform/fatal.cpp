/*
 * Raises fatal errors as FatalError exceptions and, at the top of a task or thread, turns whatever
 * escaped into one message that is printed to standard error.
 */
#include "platform/fatal.hpp"

#include <cstdio>
#include <new>

namespace tamrel {

void fatal(std::string message) { throw FatalError(std::move(message)); }

void report_fatal(std::string_view message) {
    // The %.* precision prints exactly the view's length, so the view needs no terminating zero.
    std::fprintf(stderr, "tamrel: fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const FatalError& fatal_error) {
        return fatal_error.message();
    } catch (const std::bad_alloc&) {
        return "memory allocation failed";
    } catch (const std::exception& other) {
        return std::string("unexpected exception: ") + other.what();
    } catch (...) {
        return "unexpected exception of unknown type";
    }
}

}  // namespace tamrel
