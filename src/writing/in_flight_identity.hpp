// How a run that ended abruptly and the start after it tell files and folders apart: a file by its
// inode and birth time, the photo's folder by its device and inode, the file system it is on and
// the folders from the library down to it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tamrel::writing::in_flight {

std::string hex(std::uint64_t value);

// A file within its file system: its inode and its birth time in nanoseconds (0 where the file
// system keeps none). The birth time tells a file from a later one that got the same inode.
struct Identity {
    std::uint64_t inode = 0;
    std::int64_t born = 0;
    bool is(const Identity& other) const {
        return inode == other.inode && (born == 0 || other.born == 0 || born == other.born);
    }
};

struct Entry {
    mode_t mode = 0;
    dev_t device = 0;
    Identity identity;
    std::int64_t changed = 0;  // the inode's last change, in nanoseconds
};

// The entry `name` in the open folder, not following a link (the folder itself for an empty
// name); the error number otherwise.
std::expected<Entry, int> entry(int folder, const std::string& name);

// How the photo's folder is told again later: its device and inode (good within one boot), the
// file system it is on (its type and id, which for most disk file systems come from the volume
// itself and survive a reboot), and the inodes of the folders from the library down to it.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born = 0;
    std::string file_system;
    std::vector<std::uint64_t> chain;
};

// The open folder's identity, without the chain of the folders above it.
FolderIdentity identity_of(int fd);

// The folder `below` the library `root`, walked one folder at a time without following a link.
struct Walked {
    UniqueFd folder;
    FolderIdentity identity;
};

std::expected<Walked, int> walk(const std::filesystem::path& root, const std::filesystem::path& below);

}  // namespace tamrel::writing::in_flight
