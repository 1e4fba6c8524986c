// The shared ExifTool handle: the Perl path, the script path and the one long-lived ExifTool
// process behind the ExifTool lock, started on first use.
#pragma once

#include <filesystem>

namespace tamrel {

class SharedExifTool {
public:
    SharedExifTool(std::filesystem::path perl, std::filesystem::path script)
        : perl_(std::move(perl)), script_(std::move(script)) {}

    const std::filesystem::path& perl() const { return perl_; }
    const std::filesystem::path& script() const { return script_; }

private:
    std::filesystem::path perl_;
    std::filesystem::path script_;
};

}  // namespace tamrel
