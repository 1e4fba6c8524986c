// What the benchmark programs share: timing, medians, and stopping at once when a step fails
// (a figure taken after a failed step would be a figure of something else).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace tamrel::bench {

// The shipped ExifTool in the build's resource folder.
inline const std::filesystem::path kExifTool = std::filesystem::path(TAMREL_BENCH_RESOURCES) / "exiftool/exiftool";

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle value (the upper of the two middle ones for an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench: %s failed\n", what.c_str());
        std::exit(1);
    }
}

// Runs a helper program (vips, cp, find...) to its end, stopping the benchmark if it fails.
inline void run(const std::string& program, const std::vector<std::string>& arguments) {
    auto ran = run_captured(program, arguments);
    check(ran && ran->status.success(), program + " " + (arguments.empty() ? "" : arguments[0]) +
                                            (ran ? ": " + ran->error : std::string()));
}

template <typename T>
T checked(Result<T> result, const char* step) {
    if (!result) {
        std::fprintf(stderr, "%s failed: %s\n", step, result.error().message.c_str());
        std::exit(1);
    }
    return std::move(*result);
}

inline void checked(Result<void> result, const char* step) {
    if (!result) {
        std::fprintf(stderr, "%s failed: %s\n", step, result.error().message.c_str());
        std::exit(1);
    }
}

}  // namespace tamrel::bench
