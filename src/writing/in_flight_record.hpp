// The record's format: what a write or restore in flight keeps in its record file, and how it is
// read again. Fields are "key=value", each ended by a NUL; notes of the temporary file are appended
// to the end as it appears.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "writing/in_flight.hpp"
#include "writing/in_flight_identity.hpp"

namespace tamrel::writing::in_flight {

struct Note {
    Identity temporary;
    std::optional<Identity> photo;
};

struct Record {
    InFlightKind kind = InFlightKind::Write;
    std::filesystem::path root;
    std::filesystem::path below;
    std::string boot;
    FolderIdentity folder;
    std::string name;
    Identity photo;
    std::string temporary;
    pid_t worker_group = 0;
    std::uint64_t worker_started = 0;
    std::vector<Note> notes;

    std::filesystem::path shown(const std::string& entry) const { return root / below / entry; }
};

std::string note_text(const Note& note);
std::string record_text(const Record& record);
std::optional<Record> parse_record(std::string_view text);

// The record file's name: the folder's device and inode and the photo's name.
std::string record_name(std::uint64_t device, std::uint64_t inode, const std::string& name);

}  // namespace tamrel::writing::in_flight
