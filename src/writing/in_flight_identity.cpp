/*
 * Reads file and folder identities with statx and fstatfs, never following a link. `entry` is the
 * base: for a name in an open folder, or the folder itself when the name is empty, it gives mode,
 * device, inode, birth time and change time. `identity_of` builds a folder's identity from that
 * entry plus its file system's type and id. `walk` opens the library's folders one at a time,
 * collects each one's inode into the chain, and then takes the last folder's identity.
 */
#include "writing/in_flight_identity.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/below_root.hpp"

namespace tamrel::writing::in_flight {

namespace fs = std::filesystem;

std::string hex(std::uint64_t value) {
    char text[17];
    // Sixteen hex digits hold any 64-bit value, so the conversion cannot run out of room and its
    // error is ignored; 255 gives "ff".
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, 16);
    (void)error;
    return std::string(text, end);
}

namespace {

// Two seconds and five nanoseconds give 2'000'000'005.
std::int64_t ns_of(const struct statx_timestamp& time) { return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

} // namespace

std::expected<Entry, int> entry(int folder, const std::string& name) {
    struct statx facts {};
    // AT_EMPTY_PATH with an empty name makes statx describe the folder descriptor itself.
    const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(folder, name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &facts) != 0)
        return std::unexpected(errno);
    Entry found;
    found.mode = facts.stx_mode;
    found.device = makedev(facts.stx_dev_major, facts.stx_dev_minor);
    found.identity.inode = facts.stx_ino;
    // Without a birth time, born stays 0, which Identity::is matches against any birth time.
    if (facts.stx_mask & STATX_BTIME) found.identity.born = ns_of(facts.stx_btime);
    found.changed = ns_of(facts.stx_ctime);
    return found;
}

namespace {

std::string file_system_of(int fd) {
    struct statfs facts {};
    // An empty text when fstatfs fails.
    if (::fstatfs(fd, &facts) != 0) return {};
    int id[2];
    static_assert(sizeof id == sizeof facts.f_fsid);
    // The file system id is copied as two ints so that both halves can go into the text.
    std::memcpy(id, &facts.f_fsid, sizeof id);
    return hex(static_cast<std::uint64_t>(facts.f_type)) + ":" + hex(static_cast<std::uint32_t>(id[0])) + ":" +
           hex(static_cast<std::uint32_t>(id[1]));
}

}  // namespace

FolderIdentity identity_of(int fd) {
    FolderIdentity identity;
    // If the folder cannot be read, its device, inode and birth time stay 0.
    if (auto facts = entry(fd, "")) {
        identity.device = facts->device;
        identity.inode = facts->identity.inode;
        identity.born = facts->identity.born;
    }
    identity.file_system = file_system_of(fd);
    return identity;
}

std::expected<Walked, int> walk(const fs::path& root, const fs::path& below) {
    auto current = below_root::open_root(root);
    if (!current) return std::unexpected(current.error());
    Walked walked;
    struct stat facts {};
    if (::fstat(current->get(), &facts) != 0) return std::unexpected(errno);
    // The library's own inode comes first, so for below "a/b" the chain holds three inodes.
    walked.identity.chain.push_back(facts.st_ino);
    for (const fs::path& component : below) {
        auto next = below_root::open_folder(current->get(), component);
        if (!next) return std::unexpected(next.error());
        if (::fstat(next->get(), &facts) != 0) return std::unexpected(errno);
        walked.identity.chain.push_back(facts.st_ino);
        current = std::move(next);
    }
    // identity_of returns a fresh struct with an empty chain, so the chain is set aside and put
    // back after it.
    auto chain = std::move(walked.identity.chain);
    walked.identity = identity_of(current->get());
    walked.identity.chain = std::move(chain);
    walked.folder = std::move(*current);
    return walked;
}

}  // namespace tamrel::writing::in_flight
