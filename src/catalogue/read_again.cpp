#include "catalogue/read_again.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The note, open and locked against the other windows that share the data folder for as long as
// it lives.
class LockedNote {
public:
    static Result<LockedNote> open(const fs::path& path) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(AppError::from_io("Could not keep the note of photos to read again", path, errno));
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return fail(AppError::from_io("Could not keep the note of photos to read again", path, errno));
        }
        return LockedNote(path, std::move(fd));
    }

    Result<std::vector<ReadAgain>> read() const {
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return failed(errno);
        auto text = read_all(fd_.get());
        if (!text) return failed(text.error());
        std::vector<ReadAgain> noted;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // "<id> <what>", where <what> holds "w" for a written photo, "p" for one put back, or
            // is "-"; anything else (a line cut short by a crash) is skipped.
            const auto blank = line.find(' ');
            if (blank == std::string_view::npos || blank + 1 >= line.size()) continue;
            PhotoId id = 0;
            const auto [at, error] = std::from_chars(line.data(), line.data() + blank, id);
            if (error != std::errc() || at != line.data() + blank) continue;
            const std::string_view what = line.substr(blank + 1);
            if (what.find_first_not_of("wp-") != std::string_view::npos) continue;
            noted.push_back({id, what.find('w') != std::string_view::npos, what.find('p') != std::string_view::npos});
        }
        return noted;
    }

    // Replaces the note by `noted`, flushed; an empty note removes the file.
    Result<void> write(std::span<const ReadAgain> noted) const {
        std::string text;
        for (const ReadAgain& photo : noted) {
            text += std::to_string(photo.photo) + " ";
            if (photo.written) text += 'w';
            if (photo.put_back) text += 'p';
            if (!photo.written && !photo.put_back) text += '-';
            text += '\n';
        }
        if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return failed(errno);
        if (text.empty()) {
            // Removed while still locked: a window that opened it meanwhile finds it gone from its
            // name and starts a new one.
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return failed(errno);
            return {};
        }
        if (auto written = write_all(fd_.get(), text); !written) return failed(written.error());
        if (::fdatasync(fd_.get()) != 0) return failed(errno);
        return {};
    }

    // Whether the locked file is still the one under the note's name (another window may have
    // removed it between the open and the lock).
    bool current() const {
        struct stat opened {};
        struct stat named {};
        return ::fstat(fd_.get(), &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
               opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
    }

private:
    LockedNote(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::unexpected<AppError> failed(int error) const {
        return fail(AppError::from_io("Could not keep the note of photos to read again", path_, error));
    }
    fs::path path_;
    UniqueFd fd_;
};

Result<LockedNote> open_current(const fs::path& path) {
    for (;;) {
        auto note = LockedNote::open(path);
        if (!note || note->current()) return note;
    }
}

}  // namespace

fs::path read_again_file(const fs::path& index_path) { return index_path.parent_path() / "read-again"; }

Result<void> note_read_again(const fs::path& index_path, std::span<const ReadAgain> photos) {
    auto note = open_current(read_again_file(index_path));
    if (!note) return fail(std::move(note.error()));
    auto noted = note->read();
    if (!noted) return fail(std::move(noted.error()));
    for (const ReadAgain& photo : photos) {
        const auto same = std::find_if(noted->begin(), noted->end(),
                                       [&](const ReadAgain& known) { return known.photo == photo.photo; });
        if (same == noted->end()) {
            noted->push_back(photo);
        } else {
            same->written = same->written && photo.written;  // a later failure leaves its error
            same->put_back = same->put_back || photo.put_back;
        }
    }
    return note->write(*noted);
}

bool read_again_noted(const fs::path& index_path) {
    std::error_code error;
    return fs::exists(read_again_file(index_path), error);
}

Result<void> apply_read_again(Index& index) {
    const fs::path path = read_again_file(index.path());
    if (!read_again_noted(index.path())) return {};
    std::vector<ReadAgain> noted;
    {
        auto note = open_current(path);
        if (!note) return fail(std::move(note.error()));
        auto read = note->read();
        if (!read) return fail(std::move(read.error()));
        noted = std::move(*read);
    }
    // The index is written without the note's lock held: another window that notes a photo
    // while this one waits for the index is not held up.
    std::vector<ReadAgain> handled;
    Result<void> outcome;
    for (const ReadAgain& photo : noted) {
        outcome = index.forget_read_facts(photo.photo, photo.written, photo.put_back);
        if (!outcome) break;
        handled.push_back(photo);
    }
    auto note = open_current(path);
    if (!note) return fail(std::move(note.error()));
    auto now = note->read();
    if (!now) return fail(std::move(now.error()));
    std::erase_if(*now, [&](const ReadAgain& photo) {
        return std::find(handled.begin(), handled.end(), photo) != handled.end();
    });
    if (auto written = note->write(*now); !written) return written;
    return outcome;
}

}  // namespace tamrel
