// The start's recovery: every record a run that ended abruptly left is settled, or kept and said.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"
#include "writing/in_flight.hpp"
#include "writing/in_flight_after_stop.hpp"
#include "writing/in_flight_identity.hpp"
#include "writing/in_flight_record.hpp"
#include "writing/in_flight_settling.hpp"

namespace tamrel::writing {

using namespace in_flight;

void recover_in_flight() {
    const auto folder = in_flight_folder();
    if (!folder) return;
    UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    for (const std::string& name : names_in(dir.get())) {
        UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat facts {};
        if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) continue;
        if (try_lock(fd.get()) != Locked::Yes) continue;  // a running window's photo in hand
        const std::int64_t found_ended = now_ns();
        struct stat named {};
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != facts.st_ino) continue;
        const auto done = [&] { (void)::unlinkat(dir.get(), name.c_str(), 0); };
        auto content = read_all(fd.get());
        if (!content) continue;
        if (content->empty()) {
            done();
            continue;
        }
        auto record = parse_record(*content);
        if (!record) {
            tell("the write record \"" + lossy_path(*folder / name) +
                 "\" is not one this version of Tamrel reads; it was removed, and nothing beside any photo was touched");
            done();
            continue;
        }
        record->last_sign = std::int64_t(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec;
        auto walked = walk(record->root, record->below);
        if (!walked) {
            tell("the unfinished " + work_of(*record) + " is left for a later start: its folder cannot be reached now (" +
                 io_error_text(walked.error()) + ")");
            continue;
        }
        if (auto why = not_the_folder(*record, walked->identity)) {
            tell("the unfinished " + work_of(*record) + " is left for a later start: " + *why);
            continue;
        }
        // A reboot may have given the folder another device number, and so the photo another lock:
        // a window that holds that one is working on the photo now.
        UniqueFd current;
        const std::string current_name = record_name(walked->identity.device, walked->identity.inode, record->name);
        if (current_name != name) {
            current = UniqueFd(::openat(dir.get(), current_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!current || try_lock(current.get()) != Locked::Yes) continue;
            struct stat lock_facts {};
            // Another run's record of the same photo: settled in its own turn, this one later.
            if (::fstat(current.get(), &lock_facts) != 0 || lock_facts.st_size > 0) continue;
        }
        Settled settled = settle_and_tell(walked->folder.get(), *record, found_ended);
        if (current) (void)::unlinkat(dir.get(), current_name.c_str(), 0);
        if (settled.done) done();
    }
}

}  // namespace tamrel::writing
