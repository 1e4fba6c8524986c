// The interface build and the window icon, compiled into the executable by the build.
#pragma once

#include <cstdint>
#include <span>

#include "app/app_package.hpp"

namespace tamrel::shell {

extern const std::span<const EmbeddedFile> kInterfaceFiles;
extern const std::span<const std::uint8_t> kWindowIconPng;

}  // namespace tamrel::shell
