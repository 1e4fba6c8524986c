// The watcher thread: notes a write's temporary file in its record as soon as it appears.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "platform/below_root.hpp"
#include "writing/in_flight.hpp"
#include "writing/in_flight_identity.hpp"

namespace tamrel::writing {

using namespace in_flight;

namespace {

// The process's one watch on the folders of the photos in hand: a thread that reads the events of
// one inotify descriptor and hands each to the TemporaryWatch of its folder, under one lock. A
// process made by fork has none of its parent's threads, and so gets a watcher of its own.
class FolderWatcher {
public:
    static FolderWatcher& shared() {
        static std::mutex made_lock;
        static FolderWatcher* made = nullptr;
        static pid_t made_for = 0;
        std::lock_guard lock(made_lock);
        if (!made || made_for != ::getpid()) {
            made = new FolderWatcher();  // lives as long as the process, like its thread
            made_for = ::getpid();
        }
        return *made;
    }

    int add(int folder, TemporaryWatch* watch) {
        std::lock_guard lock(lock_);
        if (!fd_) return -1;
        const std::string path = below_root::descriptor_path(folder);
        const int added = ::inotify_add_watch(fd_.get(), path.c_str(), IN_CREATE | IN_ONLYDIR | IN_MASK_ADD);
        if (added >= 0) watches_.emplace(added, watch);
        return added;
    }

    // Events already queued are handed out first, so a file made just before the end is noted.
    void remove(int added, TemporaryWatch* watch) {
        std::lock_guard lock(lock_);
        read_events();
        const auto [first, last] = watches_.equal_range(added);
        for (auto at = first; at != last; ++at) {
            if (at->second == watch) {
                watches_.erase(at);
                break;
            }
        }
        if (watches_.count(added) == 0) (void)::inotify_rm_watch(fd_.get(), added);
    }

private:
    FolderWatcher() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_) std::thread([this] { run(); }).detach();
    }

    void run() {
        for (;;) {
            struct pollfd wait = {fd_.get(), POLLIN, 0};
            if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return;
            std::lock_guard lock(lock_);
            read_events();
        }
    }

    // With the lock held.
    void read_events() {
        alignas(struct inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
            if (got <= 0) return;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer.data() + at);
                if (event->len > 0) {
                    const auto [first, last] = watches_.equal_range(event->wd);
                    for (auto watch = first; watch != last; ++watch) watch->second->look(std::string_view(event->name));
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

    std::mutex lock_;
    UniqueFd fd_;
    std::multimap<int, TemporaryWatch*> watches_;
};

}  // namespace

TemporaryWatch::TemporaryWatch(PhotoInFlight& in_flight) : in_flight_(in_flight) {
    const CheckedPhotoFile& photo = in_flight.photo();
    if (auto found = entry(photo.folder(), photo.name())) photo_ = {{found->identity.inode, found->identity.born}};
    temporary_ = photo.name() + "_exiftool_tmp";
    // Unwatched when that fails: a file left unnoted is never taken for the run's own.
    watch_ = FolderWatcher::shared().add(photo.folder(), this);
}

void TemporaryWatch::look(std::string_view name) {
    if (name != temporary_) return;
    auto found = entry(in_flight_.photo().folder(), temporary_);
    if (!found || !S_ISREG(found->mode)) return;
    in_flight_.note_made(static_cast<ino_t>(found->identity.inode), found->identity.born, photo_);
}

TemporaryWatch::~TemporaryWatch() {
    if (watch_ >= 0) FolderWatcher::shared().remove(watch_, this);
}

}  // namespace tamrel::writing
