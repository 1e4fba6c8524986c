// The records of writes and restores in flight: what a run that ended abruptly provably left
// beside a photo is settled at the next start, and nothing else is touched; and one photo is worked
// on by one process at a time, so that nothing one window finds beside a photo is another window's
// work in progress.
#include "writing/in_flight.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "exiftool/exiftool.hpp"
#include "exiftool/metadata.hpp"
#include "platform/live_processes.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"
#include "writing/metadata_edit.hpp"
#include "writing/write_arguments.hpp"
#include "writing/writing.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::names_in;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// A records folder of the test's own for as long as it lives.
class RecordsFolder {
public:
    explicit RecordsFolder(const fs::path& folder) { writing::use_in_flight_folder(folder); }
    ~RecordsFolder() { writing::use_in_flight_folder({}); }
};

CheckedPhotoFile checked(const fs::path& root, const fs::path& photo) {
    auto file = CheckedPhotoFile::resolve(root, photo);
    if (!file) throw std::runtime_error(file.error().message);
    return std::move(*file);
}

// The one record in the records folder, or "" when there is none.
std::string the_record(const fs::path& records) {
    const auto names = names_in(records);
    return names.size() == 1 ? read_file(records / names.front()) : std::string();
}

// Whether the one record notes the temporary file its run made.
bool noted(const fs::path& records) { return the_record(records).find("note=") != std::string::npos; }

// Photos made once: the photo, a whole new copy of it, a PNG, and the stand-in's answer to a
// reading of the photo (its path left as "@FILE@").
struct Fixtures {
    std::string photo;
    std::string whole;
    std::string png;
    std::string answer;
};

const Fixtures& fixtures() {
    static const Fixtures made = [] {
        TempDir dir;
        Fixtures fixtures;
        testing::make_photo(dir / "a.jpg", {"-XMP-dc:Title=before"});
        testing::make_photo(dir / "b.jpg", {"-XMP-dc:Title=after"});
        testing::make_photo(dir / "c.png", {"-XMP-dc:Title=before"});
        fixtures.photo = read_file(dir / "a.jpg");
        fixtures.whole = read_file(dir / "b.jpg");
        fixtures.png = read_file(dir / "c.png");
        SharedExifTool real{"/usr/bin/perl", testing::pinned_exiftool()};
        const fs::path photo = dir / "a.jpg";
        auto answer = real.run([&](ExifTool& process) {
            return metadata::read_metadata_batch(process, std::span<const fs::path>(&photo, 1));
        });
        if (!answer || !answer->front()) throw std::runtime_error("the fixture photo reads");
        Json item = Json::parse(answer->front()->answer_json);
        item["SourceFile"] = "@FILE@";
        fixtures.answer = "[" + to_json_text(item) + "]";
        return fixtures;
    }();
    return made;
}

// The new copy that a stand-in ExifTool caught between its renames made: the word names it.
std::string new_copy(const std::string& word) {
    if (word == "whole") return fixtures().whole;
    if (word == "cut short") return fixtures().whole.substr(0, fixtures().whole.size() / 2);
    if (word == "png") return fixtures().png;
    if (word == "png cut in its last chunk") return fixtures().png.substr(0, fixtures().png.size() - 4);
    return {};
}

// The roles of the runs a test starts as processes of their own (this test binary run afresh, so
// that no thread of the test is carried into them). Each is given the records folder first.

// Writes a title (from the value file) to the photo through the stand-in ExifTool, which never
// answers the write; the test kills the run. Arguments: records, library, photo, value file.
int write_role(const std::vector<std::string>& arguments) {
    if (arguments.size() != 4) return 2;
    writing::use_in_flight_folder(arguments[0]);
    SharedExifTool fake{"/usr/bin/perl", fs::path(TAMREL_TEST_SCRIPTS) / "fake_exiftool.pl", std::chrono::minutes(10)};
    auto file = CheckedPhotoFile::resolve(arguments[1], arguments[2]);
    if (!file) return 2;
    const std::vector<PathChange> changes = {
        TextChange<fs::path>{TextField::Title, FieldEdit<fs::path>::set(fs::path(arguments[3]))}};
    (void)writing::write_photo_file(fake, *file, changes);
    return 3;  // the stand-in never answers the write
}
const testing::RegisterChildRole write_run("in-flight-write", write_role);

// Records a restore of the photo, makes its temporary file and, with "noted", notes it; then ends
// without dropping the record, as a run killed there does. Arguments: records, library, photo,
// temporary name, "noted" or "unnoted".
int restore_role(const std::vector<std::string>& arguments) {
    if (arguments.size() != 5) return 2;
    writing::use_in_flight_folder(arguments[0]);
    auto file = CheckedPhotoFile::resolve(arguments[1], arguments[2]);
    if (!file) return 2;
    auto in_flight = writing::PhotoInFlight::take(*file);
    if (!in_flight || !in_flight->record(writing::InFlightKind::Restore, arguments[3])) return 3;
    write_file(file->path().parent_path() / arguments[3], "part of a backup");
    if (arguments[4] == "noted" && !in_flight->note_temporary_now()) return 4;
    ::_exit(0);  // no destructor runs: the record stays
}
const testing::RegisterChildRole restore_run("in-flight-restore", restore_role);

// Holds the file open, says so with a line, and waits to be killed. Argument: the file.
int hold_role(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1) return 2;
    const int fd = ::open(arguments[0].c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 3;
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
const testing::RegisterChildRole hold_run("in-flight-hold", hold_role);

// A run of its own writes `photo` through the stand-in ExifTool, which stalls as `stall` says
// (see fake_exiftool.pl); once `ready` holds, the run is killed, and with `exiftool_too` its
// ExifTool as well (a power loss, or a logout that ends every process). Answers the ExifTool's
// process group, which the caller ends when it is still running.
pid_t write_and_kill(const fs::path& scratch, const fs::path& root, const fs::path& photo, const std::string& stall,
                     const std::string& copy, const std::function<bool()>& ready, bool exiftool_too) {
    write_file(scratch / "answer.json", fixtures().answer);
    write_file(scratch / "copy", new_copy(copy));
    write_file(scratch / "value-0", "a title");
    const fs::path group_file = scratch / "group";
    fs::remove(group_file);
    ::setenv("TAMREL_FAKE_ANSWER", (scratch / "answer.json").c_str(), 1);
    ::setenv("TAMREL_FAKE_WRITE_STALLS", stall.c_str(), 1);
    ::setenv("TAMREL_FAKE_NEW_COPY", (scratch / "copy").c_str(), 1);
    ::setenv("TAMREL_FAKE_GROUP_FILE", group_file.c_str(), 1);
    const auto records = writing::in_flight_folder();
    testing::StartingGate gate;
    testing::Child run("in-flight-write", {records ? records->native() : std::string(), root, photo, scratch / "value-0"},
                       gate, scratch / "run-output");
    for (const char* name : {"TAMREL_FAKE_ANSWER", "TAMREL_FAKE_WRITE_STALLS", "TAMREL_FAKE_NEW_COPY", "TAMREL_FAKE_GROUP_FILE"})
        ::unsetenv(name);
    const bool came = eventually([&] { return fs::exists(group_file) && ready(); }, 30s);
    run.kill();
    EXPECT_TRUE(came) << "the write did not reach the point to end it at";
    const pid_t group = fs::exists(group_file) ? std::stoi(read_file(group_file)) : 0;
    if (exiftool_too && group > 0) {
        const std::uint64_t started = live::start_ticks(group).value_or(0);
        ::kill(-group, SIGKILL);
        EXPECT_TRUE(eventually([&] { return !live::group_running(group, started); }, 30s));
    }
    return group;
}

// Ends a stand-in ExifTool that outlived its run.
struct GroupEnder {
    pid_t group = 0;
    ~GroupEnder() {
        if (group > 0) ::kill(-group, SIGKILL);
    }
};

// A process of its own that holds `file` open until it is dropped, as another program's ExifTool
// does while it writes.
class Holder {
public:
    explicit Holder(const fs::path& file) : child_("in-flight-hold", {file.native()}, gate_, output_ / "said") {
        if (!eventually([&] { return child_.output() == "holding\n"; }, 30s))
            throw std::runtime_error("the holder could not open the file");
    }

private:
    TempDir output_;
    testing::StartingGate gate_;
    testing::Child child_;
};

// What a folder should hold: each name with its content; a name ending in "*" stands for any name
// that begins with the rest.
void expect_folder(const fs::path& folder, const std::map<std::string, std::string>& expected) {
    const auto names = names_in(folder);
    EXPECT_EQ(names.size(), expected.size()) << ::testing::PrintToString(names);
    for (const auto& [name, content] : expected) {
        std::optional<std::string> found;
        for (const std::string& actual : names) {
            if (actual == name || (name.ends_with('*') && actual.starts_with(name.substr(0, name.size() - 1))))
                found = actual;
        }
        ASSERT_TRUE(found) << name << " is missing from " << ::testing::PrintToString(names);
        EXPECT_TRUE(read_file(folder / *found) == content) << *found << " holds other content";
    }
}

// The record's fields as a reboot that renumbered the devices leaves them: another boot, and the
// folder's device number changed. The device's number is found as a field of its own.
void as_after_a_reboot(const fs::path& records, dev_t device) {
    const auto names = names_in(records);
    ASSERT_EQ(names.size(), 1u);
    std::string text = read_file(records / names.front());
    const std::string number = std::to_string(device);
    const std::string other = std::to_string(device + 4242);
    for (const std::string& field : {"device=" + number, number}) {
        const auto at = text.find(std::string(1, '\0') + field + std::string(1, '\0'));
        if (at == std::string::npos) continue;
        text.replace(at + 1, field.size(), field.substr(0, field.size() - number.size()) + other);
        break;
    }
    const auto boot = text.find("boot=");
    if (boot != std::string::npos) text.replace(boot + 5, 36, "00000000-0000-0000-0000-000000000000");
    write_file(records / names.front(), text);
}

// The record as a power loss may leave it: the notes, appended without a flush, never reached the
// disk.
void forget_notes(const fs::path& records) {
    const auto names = names_in(records);
    ASSERT_EQ(names.size(), 1u);
    std::string text = read_file(records / names.front());
    const auto at = text.find(std::string(1, '\0') + "note=");
    ASSERT_NE(at, std::string::npos) << "the run noted nothing";
    text.resize(at + 1);
    write_file(records / names.front(), text);
}

// Waits until the ended run's record was last marked longer ago than its ExifTool may have
// outlived it (a few seconds): a change made from then on is not that run's.
void wait_until_the_run_is_long_gone(const fs::path& records) {
    const auto names = names_in(records);
    ASSERT_EQ(names.size(), 1u);
    struct stat facts {};
    ASSERT_EQ(::stat((records / names.front()).c_str(), &facts), 0);
    const auto marked = std::chrono::system_clock::time_point(std::chrono::seconds(facts.st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(facts.st_mtim.tv_nsec));
    ASSERT_TRUE(eventually([&] { return std::chrono::system_clock::now() > marked + 6s; }, 30s));
}

TEST(InFlight, TheNextStartSettlesOnlyWhatTheEndedRunProvablyLeft) {
    const Fixtures& made = fixtures();
    struct Case {
        std::string name;
        std::string stall;  // where the run's ExifTool was when the run ended
        std::string copy;   // the new copy it made, when it was between its renames
        bool exiftool_too;  // its ExifTool ended with it
        // Changes the library after the run ended and before the next start; may answer a
        // process that must live until the start is done.
        std::function<std::unique_ptr<Holder>(const fs::path& album, const fs::path& records)> then;
        std::map<std::string, std::string> album_after;
        bool record_kept;
        std::string said;  // part of what the start says on standard error
    };
    const auto nothing = [](const fs::path&, const fs::path&) { return std::unique_ptr<Holder>(); };
    const std::string tmp = "a.jpg_exiftool_tmp";
    const std::vector<Case> cases = {
        {"killed before its ExifTool made anything; another program's ExifTool now writes the photo", "nothing", "",
         true,
         [&](const fs::path& album, const fs::path&) {
             write_file(album / tmp, "another ExifTool's new copy");
             return std::make_unique<Holder>(album / tmp);
         },
         {{"a.jpg", made.photo}, {tmp, "another ExifTool's new copy"}}, true,
         "a.jpg_exiftool_tmp\" was left as it is"},
        {"killed before its ExifTool made anything; the user put a file of that name there", "nothing", "", true,
         [&](const fs::path& album, const fs::path&) {
             write_file(album / tmp, "the user's");
             return std::unique_ptr<Holder>();
         },
         {{"a.jpg", made.photo}, {tmp, "the user's"}}, false,
         "did not see that run make it, so it may be another program's). Neither Tamrel nor anything else will remove "
         "it: it is not the photo"},
        {"killed while its ExifTool wrote, before the run noted its file", "1", "", true,
         [](const fs::path&, const fs::path& records) {
             forget_notes(records);
             return std::unique_ptr<Holder>();
         },
         {{"a.jpg", made.photo}, {tmp, "half a photo"}}, false,
         "a.jpg_exiftool_tmp\" was left as it is (Tamrel did not see that run make it"},
        {"killed while its ExifTool wrote; another program has the file open now", "1", "", true,
         [&](const fs::path& album, const fs::path&) { return std::make_unique<Holder>(album / tmp); },
         {{"a.jpg", made.photo}, {tmp, "half a photo"}}, true, "a running program has it open"},
        {"killed before its ExifTool made anything", "nothing", "", true, nothing, {{"a.jpg", made.photo}}, false, ""},
        {"killed while its ExifTool wrote the new copy", "1", "", true, nothing, {{"a.jpg", made.photo}}, false, ""},
        {"killed while its ExifTool wrote; later the user wrote over the file in place", "1", "", true,
         [&](const fs::path& album, const fs::path& records) {
             wait_until_the_run_is_long_gone(records);
             std::ofstream over(album / tmp, std::ios::binary | std::ios::in | std::ios::out);
             over << "the user's!!";
             return std::unique_ptr<Holder>();
         },
         {{"a.jpg", made.photo}, {tmp, "the user's!!"}}, false, "it changed after that run had ended"},
        {"killed while its ExifTool, still running, wrote the new copy", "1", "", false, nothing,
         {{"a.jpg", made.photo}, {tmp, "half a photo"}}, true, "the ExifTool of that run is still running"},
        {"killed while its ExifTool wrote; then the user renamed the photo", "1", "", true,
         [](const fs::path& album, const fs::path&) {
             fs::rename(album / "a.jpg", album / "b.jpg");
             return std::unique_ptr<Holder>();
         },
         {{"b.jpg", made.photo}}, false, ""},
        {"killed while its ExifTool wrote; then the user deleted the photo", "1", "", true,
         [](const fs::path& album, const fs::path&) {
             fs::remove(album / "a.jpg");
             return std::unique_ptr<Holder>();
         },
         {{tmp + ".incomplete-*", "half a photo"}}, false, "this copy may be its last"},
        {"ended between ExifTool's renames, the new copy whole", "between-renames", "whole", true, nothing,
         {{"a.jpg", made.whole}, {"a.jpg_original", made.photo}}, false, "took the photo's place"},
        {"ended between ExifTool's renames, the new copy cut short", "between-renames", "cut short", true, nothing,
         {{"a.jpg", made.photo}, {tmp + ".incomplete-*", new_copy("cut short")}}, false, "was brought back from"},
        {"ended between ExifTool's renames, the new copy a whole photo of another type", "between-renames", "png",
         true, nothing, {{"a.jpg", made.photo}, {tmp + ".incomplete-*", made.png}}, false, "was brought back from"},
        {"ended between ExifTool's renames, the new copy whole; then the user deleted the backup", "between-renames",
         "whole", true,
         [](const fs::path& album, const fs::path&) {
             fs::remove(album / "a.jpg_original");
             return std::unique_ptr<Holder>();
         },
         {{"a.jpg", made.whole}}, false, "took the photo's place: the photo was no longer there"},
        {"ended between ExifTool's renames, the new copy cut short; then the user moved the backup away",
         "between-renames", "cut short", true,
         [](const fs::path& album, const fs::path&) {
             fs::rename(album / "a.jpg_original", album.parent_path() / "moved.jpg");
             return std::unique_ptr<Holder>();
         },
         {{tmp + ".incomplete-*", new_copy("cut short")}}, false, "this copy may be its last"},
        {"ended between ExifTool's renames, the new copy whole; then the user renamed the backup in its folder",
         "between-renames", "whole", true,
         [](const fs::path& album, const fs::path&) {
             fs::rename(album / "a.jpg_original", album / "kept.jpg");
             return std::unique_ptr<Holder>();
         },
         {{"kept.jpg", made.photo}}, false, ""},
        {"ended between ExifTool's renames, the new copy whole; then the user put another photo there as the "
         "photo's name",
         "between-renames", "whole", true,
         [&](const fs::path& album, const fs::path&) {
             fs::remove(album / "a.jpg_original");
             write_file(album / "a.jpg", made.png);
             return std::unique_ptr<Holder>();
         },
         {{"a.jpg", made.png}, {tmp + ".incomplete-*", made.whole}}, false, "this copy may be its last"},
        {"ended between ExifTool's renames, the new copy cut short; then another file took the backup's name",
         "between-renames", "cut short", true,
         [&](const fs::path& album, const fs::path&) {
             fs::rename(album / "a.jpg_original", album.parent_path() / "moved.jpg");
             write_file(album / "a.jpg_original", made.whole);
             return std::unique_ptr<Holder>();
         },
         {{"a.jpg_original", made.whole}, {tmp + ".incomplete-*", new_copy("cut short")}}, false,
         "this copy may be its last"},
        {"a power loss between ExifTool's renames, the new copy whole: its note never reached the disk",
         "between-renames", "whole", true,
         [](const fs::path&, const fs::path& records) {
             forget_notes(records);
             return std::unique_ptr<Holder>();
         },
         {{"a.jpg", made.photo}, {tmp, made.whole}}, false, "a.jpg\" was brought back from \"a.jpg_original\""},
        {"a power loss between ExifTool's renames, the new copy cut short: its note never reached the disk",
         "between-renames", "cut short", true,
         [](const fs::path&, const fs::path& records) {
             forget_notes(records);
             return std::unique_ptr<Holder>();
         },
         {{"a.jpg", made.photo}, {tmp, new_copy("cut short")}}, false, "Neither Tamrel nor anything else will remove it"},
        {"ended between ExifTool's renames; a reboot gave the drive another device number", "between-renames",
         "whole", true,
         [](const fs::path& album, const fs::path& records) {
             struct stat facts {};
             EXPECT_EQ(::stat(album.c_str(), &facts), 0);
             as_after_a_reboot(records, facts.st_dev);
             return std::unique_ptr<Holder>();
         },
         {{"a.jpg", made.whole}, {"a.jpg_original", made.photo}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "library";
        const fs::path album = root / "album";
        const fs::path records = dir / "data" / "in-flight";
        write_file(album / "a.jpg", made.photo);
        RecordsFolder folder(records);

        const fs::path photo = album / "a.jpg";
        const auto ready = [&] {
            if (c.stall == "nothing") return true;
            if (!fs::exists(album / tmp) || (c.stall == "between-renames" && fs::exists(photo))) return false;
            // Noted within moments of its making; a build that notes nothing goes on after a while.
            (void)eventually([&] { return noted(records); }, 5s);
            return true;
        };
        GroupEnder ender{write_and_kill(dir.path(), root, photo, c.stall, c.copy, ready, c.exiftool_too)};
        ASSERT_FALSE(the_record(records).empty());
        auto holder = c.then(album, records);
        ::testing::internal::CaptureStderr();
        writing::recover_in_flight();
        const std::string said = ::testing::internal::GetCapturedStderr();
        holder.reset();

        expect_folder(album, c.album_after);
        EXPECT_EQ(names_in(records).size(), c.record_kept ? 1u : 0u);
        if (!c.said.empty()) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
    }
}

// Tamrel is killed just after a photo's record is written, before its ExifTool made anything; then
// the user's own ExifTool writes that large photo, and Tamrel starts while it is at work. The start
// leaves that ExifTool's temporary file alone, so its last rename puts the photo back under its name.
TEST(InFlight, TheStartLeavesAnotherExifToolsWorkToFinish) {
    TempDir dir;
    const fs::path root = dir / "library";
    const fs::path photo = root / "big.tif";
    const fs::path records = dir / "in-flight";
    fs::create_directories(root);
    // Large enough that ExifTool takes a while to write its new copy.
    testing::run_tool("/usr/bin/vips", {"black", photo.native(), "5000", "5000", "--bands", "3"});
    RecordsFolder folder(records);
    GroupEnder ender{write_and_kill(dir.path(), root, photo, "nothing", "", [] { return true; }, true)};
    ASSERT_FALSE(the_record(records).empty());

    SpawnOptions users;
    users.program = "/usr/bin/perl";
    users.arguments = {testing::pinned_exiftool().native(), "-config", "", "-XMP-dc:Title=the user's", photo.native()};
    const fs::path temporary = photo.native() + "_exiftool_tmp";
    std::expected<Child, int> exiftool = std::unexpected(0);
    // Caught in the middle of its work, whatever the machine's speed: stopped while its temporary
    // file is there. An ExifTool that was done first is undone and run again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        exiftool = spawn(users);
        ASSERT_TRUE(exiftool);
        ASSERT_TRUE(eventually([&] { return fs::exists(temporary); }, 60s));
        ::kill(exiftool->pid(), SIGSTOP);
        if (fs::exists(temporary)) break;
        ::kill(exiftool->pid(), SIGCONT);
        ASSERT_TRUE(exiftool->wait());
        fs::rename(photo.native() + "_original", photo);
    }
    ASSERT_TRUE(fs::exists(temporary));
    ::testing::internal::CaptureStderr();
    writing::recover_in_flight();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ::kill(exiftool->pid(), SIGCONT);
    auto ended = exiftool->wait();
    ASSERT_TRUE(ended);

    EXPECT_TRUE(ended->success()) << ended->describe();
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"big.tif", "big.tif_original"}));
    EXPECT_EQ(names_in(records).size(), 1u);
    EXPECT_NE(said.find("big.tif_exiftool_tmp\" was left as it is"), std::string::npos) << said;
    writing::recover_in_flight();
    EXPECT_EQ(names_in(records).size(), 0u);
}

// A write whose ExifTool this run stops at its deadline is settled at once, whether or not a
// watch on the photo's folder could be added (a system may have no inotify watch left): the
// temporary file that appeared while the step ran is the run's, and never blocks the photo.
TEST(InFlight, AWriteStoppedAtItsDeadlineIsSettledWithOrWithoutAFolderWatch) {
    struct Case {
        const char* stall;
        const char* copy;
    };
    for (const bool watched : {true, false}) {
        for (const Case& c : {Case{"1", ""}, Case{"between-renames", "cut short"}}) {
            SCOPED_TRACE(std::string(watched ? "watched, " : "no watch, ") + c.stall + " " + c.copy);
            TempDir dir;
            const fs::path root = dir / "library";
            write_file(root / "a.jpg", fixtures().photo);
            write_file(dir / "answer.json", fixtures().answer);
            write_file(dir / "copy", new_copy(c.copy));
            write_file(dir / "value-0", "a title");
            RecordsFolder folder(dir / "in-flight");
            writing::use_folder_watches(watched);
            ::setenv("TAMREL_FAKE_ANSWER", (dir / "answer.json").c_str(), 1);
            ::setenv("TAMREL_FAKE_WRITE_STALLS", c.stall, 1);
            ::setenv("TAMREL_FAKE_NEW_COPY", (dir / "copy").c_str(), 1);
            Result<WriteResult> result = fail(AppError::internal("not run", "yet"));
            {
                SharedExifTool stalling{"/usr/bin/perl", fs::path(TAMREL_TEST_SCRIPTS) / "fake_exiftool.pl",
                                        std::chrono::milliseconds(1500)};
                const CheckedPhotoFile photo = checked(root, root / "a.jpg");
                const std::vector<PathChange> changes = {
                    TextChange<fs::path>{TextField::Title, FieldEdit<fs::path>::set(dir / "value-0")}};
                ::testing::internal::CaptureStderr();
                result = writing::write_photo_file(stalling, photo, changes);
                (void)::testing::internal::GetCapturedStderr();
            }
            for (const char* name : {"TAMREL_FAKE_ANSWER", "TAMREL_FAKE_WRITE_STALLS", "TAMREL_FAKE_NEW_COPY"})
                ::unsetenv(name);
            writing::use_folder_watches(true);

            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ErrorKind::Exiftool) << result.error().message;
            if (std::string_view(c.copy).empty()) {
                expect_folder(root, {{"a.jpg", fixtures().photo}});
            } else {
                expect_folder(root, {{"a.jpg", fixtures().photo}, {"a.jpg_exiftool_tmp.incomplete-*", new_copy(c.copy)}});
            }
            EXPECT_EQ(names_in(dir / "in-flight"), std::vector<std::string>{});
        }
    }
}

// A run killed after its ExifTool had been writing for a while (a large photo): the run marked its
// record while ExifTool worked, so the file that ExifTool changed up to the end is still known for
// the ended run's own, and removed.
TEST(InFlight, AFileItsExifToolWroteUpToALateEndIsTheRunsOwn) {
    TempDir dir;
    const fs::path root = dir / "library";
    const fs::path records = dir / "in-flight";
    write_file(root / "a.jpg", fixtures().photo);
    RecordsFolder folder(records);
    std::optional<std::chrono::steady_clock::time_point> since;
    // Longer at work than a run's ExifTool may outlive the run.
    const auto long_at_work = [&] {
        if (!fs::exists(root / "a.jpg_exiftool_tmp") || !noted(records)) return false;
        if (!since) since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() > *since + 7s;
    };
    GroupEnder ender{write_and_kill(dir.path(), root, root / "a.jpg", "growing", "", long_at_work, true)};
    ::testing::internal::CaptureStderr();
    writing::recover_in_flight();
    const std::string said = ::testing::internal::GetCapturedStderr();
    expect_folder(root, {{"a.jpg", fixtures().photo}});
    EXPECT_EQ(names_in(records), std::vector<std::string>{}) << said;
}

// A leftover that the next start can never show is the ended run's (the run was killed before it
// noted the file) does not block the photo for good: the photo's next write settles the record and
// goes on to say, naming the file, that nothing will remove it and when the user may.
TEST(InFlight, ALeftoverNeverShownTheRunsDoesNotBlockThePhotoForGood) {
    TempDir dir;
    const fs::path root = dir / "library";
    const fs::path records = dir / "in-flight";
    write_file(root / "a.jpg", fixtures().photo);
    RecordsFolder folder(records);
    const auto made = [&] { return fs::exists(root / "a.jpg_exiftool_tmp") && noted(records); };
    GroupEnder ender{write_and_kill(dir.path(), root, root / "a.jpg", "1", "", made, true)};
    forget_notes(records);
    const CheckedPhotoFile photo = checked(root, root / "a.jpg");
    {
        ::testing::internal::CaptureStderr();
        auto taken = writing::PhotoInFlight::take(photo, 1s);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(taken) << taken.error().message;
        EXPECT_NE(said.find("a.jpg_exiftool_tmp\" was left as it is (Tamrel did not see that run make it"),
                  std::string::npos)
            << said;
    }
    EXPECT_EQ(names_in(records), std::vector<std::string>{});
    EXPECT_EQ(read_file(root / "a.jpg_exiftool_tmp"), "half a photo");

    SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};
    write_file(dir / "value-0", "after");
    const std::vector<PathChange> changes = {
        TextChange<fs::path>{TextField::Title, FieldEdit<fs::path>::set(dir / "value-0")}};
    auto result = writing::write_photo_file(exiftool, photo, changes);
    ASSERT_TRUE(result) << result.error().message;
    const auto* failed = std::get_if<WriteResult::Failed>(&result->outcome);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->detail.find((root / "a.jpg_exiftool_tmp").string() + "\" is left from an interrupted write, and "
                                  "neither Tamrel nor anything else will remove it"),
              std::string::npos)
        << failed->detail;
    EXPECT_EQ(read_file(root / "a.jpg"), fixtures().photo);
}

// A new copy is whole only when it is there to its kind's true end: a PNG cut inside its last chunk
// decodes, but it would not take the photo's place (ExifTool refuses to write such a file). The
// photo comes back from its backup; a whole PNG copy takes the photo's place.
TEST(InFlight, ACopyCutInsideItsLastChunkDoesNotTakeThePhotosPlace) {
    for (const std::string copy : {"png cut in its last chunk", "png"}) {
        SCOPED_TRACE(copy);
        TempDir dir;
        const fs::path root = dir / "library";
        const fs::path records = dir / "in-flight";
        write_file(root / "a.png", fixtures().png);
        RecordsFolder folder(records);
        const auto between = [&] {
            return fs::exists(root / "a.png_original") && !fs::exists(root / "a.png") && noted(records);
        };
        GroupEnder ender{write_and_kill(dir.path(), root, root / "a.png", "between-renames", copy, between, true)};
        ::testing::internal::CaptureStderr();
        writing::recover_in_flight();
        (void)::testing::internal::GetCapturedStderr();
        if (copy == "png") {
            expect_folder(root, {{"a.png", new_copy(copy)}, {"a.png_original", fixtures().png}});
        } else {
            expect_folder(root, {{"a.png", fixtures().png}, {"a.png_exiftool_tmp.incomplete-*", new_copy(copy)}});
        }
        EXPECT_EQ(names_in(records), std::vector<std::string>{});
    }
}

// A record whose folder is not the one it was made in (another drive mounted at the library's
// place, say) is kept, and nothing in that other folder is touched; once the library's own folder
// is back, the next start settles it.
TEST(InFlight, ARecordWhoseFolderIsNotTheRecordedOneIsKeptUntilItIsBack) {
    const Fixtures& made = fixtures();
    TempDir dir;
    const fs::path root = dir / "library";
    const fs::path album = root / "album";
    const fs::path records = dir / "in-flight";
    write_file(album / "a.jpg", made.photo);
    RecordsFolder folder(records);
    const auto between = [&] { return fs::exists(album / "a.jpg_original") && !fs::exists(album / "a.jpg") && noted(records); };
    GroupEnder ender{write_and_kill(dir.path(), root, album / "a.jpg", "between-renames", "cut short", between, true)};

    fs::rename(root, dir / "library-elsewhere");
    write_file(album / "a.jpg_original", "another drive's");
    write_file(album / "a.jpg_exiftool_tmp", "another drive's");
    ::testing::internal::CaptureStderr();
    writing::recover_in_flight();
    const std::string said = ::testing::internal::GetCapturedStderr();
    expect_folder(album, {{"a.jpg_original", "another drive's"}, {"a.jpg_exiftool_tmp", "another drive's"}});
    EXPECT_EQ(names_in(records).size(), 1u);
    EXPECT_NE(said.find("is left for a later start: the folder there now is not the one it was in"), std::string::npos)
        << said;

    fs::remove_all(root);
    fs::rename(dir / "library-elsewhere", root);
    writing::recover_in_flight();
    expect_folder(album, {{"a.jpg", made.photo}, {"a.jpg_exiftool_tmp.incomplete-*", new_copy("cut short")}});
    EXPECT_EQ(names_in(records).size(), 0u);
}

// A record whose library cannot be reached now (an unplugged drive) is kept for a later start.
TEST(InFlight, ARecordWhoseLibraryCannotBeReachedIsKept) {
    TempDir dir;
    const fs::path root = dir / "library";
    const fs::path records = dir / "in-flight";
    write_file(root / "album" / "a.jpg", fixtures().photo);
    RecordsFolder folder(records);
    const auto made = [&] { return fs::exists(root / "album" / "a.jpg_exiftool_tmp") && noted(records); };
    GroupEnder ender{write_and_kill(dir.path(), root, root / "album" / "a.jpg", "1", "", made, true)};
    fs::rename(root, dir / "unplugged");
    writing::recover_in_flight();
    EXPECT_EQ(names_in(records).size(), 1u);
    fs::rename(dir / "unplugged", root);
    writing::recover_in_flight();
    expect_folder(root / "album", {{"a.jpg", fixtures().photo}});
    EXPECT_EQ(names_in(records).size(), 0u);
}

// A record the start could not resolve (its library was opened by another path that is gone now,
// say) is resolved by the photo's next write, which then goes ahead.
TEST(InFlight, ThePhotosNextWriteResolvesARecordLeftForIt) {
    TempDir dir;
    const fs::path root = dir / "library";
    fs::create_directories(root / "album");
    testing::make_photo(root / "album" / "a.jpg", {"-XMP-dc:Title=before"});
    fs::create_directory_symlink(root, dir / "old-path");
    const fs::path records = dir / "in-flight";
    RecordsFolder folder(records);
    const auto made = [&] { return fs::exists(root / "album" / "a.jpg_exiftool_tmp") && noted(records); };
    GroupEnder ender{write_and_kill(dir.path(), dir / "old-path", dir / "old-path" / "album" / "a.jpg", "1", "", made, true)};
    fs::remove(dir / "old-path");
    writing::recover_in_flight();
    ASSERT_TRUE(fs::exists(root / "album" / "a.jpg_exiftool_tmp"));

    SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};
    auto edit = writing::decode_edit(Json::parse(R"({"title": {"state": "set", "value": "after"}})"));
    ASSERT_TRUE(edit);
    auto changes = std::move(*edit).check();
    ASSERT_TRUE(changes);
    auto run = writing::with_value_files(changes->changes, [&](std::span<const PathChange> with_paths) {
        const CheckedPhotoFile photo = checked(root, root / "album" / "a.jpg");
        return writing::write_photo_file(exiftool, photo, with_paths);
    });
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->result) << run->result.error().message;
    EXPECT_EQ(*run->result, WriteResult::written((root / "album" / "a.jpg_original").string(), {}));
    EXPECT_EQ(names_in(root / "album"), (std::vector<std::string>{"a.jpg", "a.jpg_original"}));
    EXPECT_EQ(names_in(records), std::vector<std::string>{});
}

// A record taken ahead for a photo's write (while the photo before is written) holds what the write
// would record; when anything it says no longer holds as the write begins (another ExifTool does
// the work, or the photo was replaced meanwhile), the write writes it again, flushed, before
// ExifTool may make anything; otherwise it is not written again.
TEST(InFlight, ARecordTakenAheadIsWrittenAgainBeforeExifToolWhenItNoLongerHolds) {
    struct Case {
        const char* name;
        bool other_exiftool;
        bool photo_replaced;
    };
    for (const Case& c : {Case{"as it was", false, false}, Case{"another ExifTool", true, false},
                          Case{"the photo replaced", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "library";
        fs::create_directories(root);
        testing::make_photo(root / "a.jpg", {"-XMP-dc:Title=before"});
        const fs::path records = dir / "in-flight";
        RecordsFolder folder(records);
        SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};
        ASSERT_TRUE(exiftool.run([](ExifTool&) { return Result<void>{}; }));
        const pid_t group = exiftool.running_group();
        const CheckedPhotoFile photo = checked(root, root / "a.jpg");

        auto ahead = writing::record_write_ahead(photo, c.other_exiftool ? 0 : group);
        ASSERT_TRUE(ahead);
        if (c.photo_replaced) {
            fs::copy_file(root / "a.jpg", dir / "copy.jpg");
            fs::rename(dir / "copy.jpg", root / "a.jpg");
        }
        struct stat now {};
        ASSERT_EQ(::stat((root / "a.jpg").c_str(), &now), 0);
        const std::string worker = std::string("\0worker=", 8) + std::to_string(group) + ":";
        const std::string identity = std::string("\0photo=", 7) + std::to_string(now.st_ino) + ":";

        std::mutex lock;
        std::vector<writing::RecordFlush> flushes;
        bool held = true;  // every flushed record named this ExifTool and the photo as it is, nothing beside it yet
        writing::watch_record_flushes([&](const fs::path& record, writing::RecordFlush what) {
            const std::string text = read_file(record);
            std::lock_guard hold(lock);
            flushes.push_back(what);
            held = held && text.find(worker) != std::string::npos && text.find(identity) != std::string::npos &&
                   !fs::exists(root / "a.jpg_exiftool_tmp");
        });
        auto edit = writing::decode_edit(Json::parse(R"({"title": {"state": "set", "value": "after"}})"));
        ASSERT_TRUE(edit);
        auto changes = std::move(*edit).check();
        ASSERT_TRUE(changes);
        auto run = writing::with_value_files(changes->changes, [&](std::span<const PathChange> with_paths) {
            return writing::write_photo_file(exiftool, photo, with_paths, nullptr, *ahead);
        });
        writing::watch_record_flushes({});
        ASSERT_TRUE(run);
        ASSERT_TRUE(run->result) << run->result.error().message;
        EXPECT_EQ(*run->result, WriteResult::written((root / "a.jpg_original").string(), {}));
        EXPECT_EQ(exiftool.running_group(), group);
        std::lock_guard hold(lock);
        const bool again = c.other_exiftool || c.photo_replaced;
        // Written again is its content only: the record file's name was flushed ahead.
        EXPECT_EQ(flushes, again ? std::vector{writing::RecordFlush::Content} : std::vector<writing::RecordFlush>{});
        EXPECT_TRUE(held);
        ahead.reset();
        EXPECT_EQ(names_in(records), std::vector<std::string>{});
    }
}

// The photo's next write waits while the ExifTool of a killed run still works on the photo (it
// ends by itself once the photo is done) and then settles what it left; it never takes that
// ExifTool's temporary file away from under it.
TEST(InFlight, ThePhotosNextWriteWaitsForTheKilledRunsExifTool) {
    TempDir dir;
    const fs::path root = dir / "library";
    const fs::path records = dir / "in-flight";
    write_file(root / "a.jpg", fixtures().photo);
    RecordsFolder folder(records);
    const auto made = [&] { return fs::exists(root / "a.jpg_exiftool_tmp") && noted(records); };
    GroupEnder ender{write_and_kill(dir.path(), root, root / "a.jpg", "1", "", made, false)};
    const CheckedPhotoFile photo = checked(root, root / "a.jpg");

    auto waited = writing::PhotoInFlight::take(photo, 300ms);
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.error().message.find("the ExifTool of that run is still running"), std::string::npos)
        << waited.error().message;
    EXPECT_TRUE(fs::exists(root / "a.jpg_exiftool_tmp"));

    ::kill(-ender.group, SIGKILL);
    auto taken = writing::PhotoInFlight::take(photo, 30s);
    ASSERT_TRUE(taken) << taken.error().message;
    expect_folder(root, {{"a.jpg", fixtures().photo}});
}

// A cancel ends a photo's waits at once: for another window's hold on the photo, and for a killed
// run's ExifTool still at work on it. The photo is not begun, and nothing beside it is touched: the
// other window's record and that ExifTool's temporary file stay as they are. (Left to wait, the
// photo is taken once the hold or the ExifTool is gone: see the tests above and below.)
TEST(InFlight, ACancelEndsTheWaitsForAPhotoAtOnce) {
    struct Case {
        const char* name;
        bool killed_run;  // otherwise another window holds the photo
    };
    for (const Case& c : {Case{"another window holds the photo", false}, Case{"a killed run's ExifTool works on it", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "library";
        const fs::path records = dir / "in-flight";
        write_file(root / "a.jpg", fixtures().photo);
        RecordsFolder folder(records);
        const CheckedPhotoFile photo = checked(root, root / "a.jpg");
        std::optional<writing::PhotoInFlight> held;
        GroupEnder ender;
        if (c.killed_run) {
            const auto made = [&] { return fs::exists(root / "a.jpg_exiftool_tmp") && noted(records); };
            ender.group = write_and_kill(dir.path(), root, root / "a.jpg", "1", "", made, false);
        } else {
            auto taken = writing::PhotoInFlight::take(photo);
            ASSERT_TRUE(taken) << taken.error().message;
            held.emplace(std::move(*taken));
            ASSERT_TRUE(held->record(writing::InFlightKind::Write, "a.jpg_exiftool_tmp"));
        }
        const std::string record_before = the_record(records);
        const auto folder_before = names_in(root);

        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
        std::optional<Result<writing::PhotoInFlight>> outcome;
        bool not_begun = false;
        std::jthread job([&] {
            const writing::PhotoWaitsEndOnCancel waits([&] { return cancel.load(); });
            outcome.emplace(writing::PhotoInFlight::take(photo, std::chrono::minutes(5)));
            not_begun = waits.not_begun();
            done = true;
        });
        cancel = true;
        const bool ended_while_waited_for = eventually([&] { return done.load(); }, 30s);
        EXPECT_TRUE(ended_while_waited_for) << "the wait went on after the cancel";
        // What it waited for goes, so that a wait that went on ends too.
        held.reset();
        if (ender.group > 0) ::kill(-ender.group, SIGKILL);
        job.join();
        if (!ended_while_waited_for) continue;
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_NE(outcome->error().message.find("was not begun: the job was cancelled"), std::string::npos)
            << outcome->error().message;
        EXPECT_TRUE(not_begun);
        EXPECT_EQ(names_in(root), folder_before);
        if (c.killed_run) {
            EXPECT_EQ(the_record(records), record_before) << "the killed run's record is kept";
        }
    }
}

// A restore's temporary file is the run's own by its name, which no other program makes: the next
// start removes it while the backup it copies is there, whether the run lived to note it or not,
// and keeps it aside, as the last copy of that backup, when the backup is gone. A noted file
// replaced by another one of that name is left for good, said so.
TEST(InFlight, ARestoresTemporaryFileIsSettledWithoutEverLosingTheBackup) {
    struct Case {
        const char* name;
        bool noted;
        bool backup_kept;
        bool replaced;
        std::vector<std::string> after;  // the folder's names, a "*" ending any name that begins so
        const char* said;
    };
    const std::string temporary = ".tamrel-restore-Ab12Cd";
    const Case cases[] = {
        {"noted", true, true, false, {".tamrel-restore-Zz99Zz", "a.jpg", "a.jpg_original"}, ""},
        {"killed before its note", false, true, false, {".tamrel-restore-Zz99Zz", "a.jpg", "a.jpg_original"}, ""},
        {"the backup deleted since", true, false, false, {temporary + ".restore-copy-*", ".tamrel-restore-Zz99Zz", "a.jpg"},
         "this may be its last copy"},
        {"another file of its name since", true, true, true,
         {temporary, ".tamrel-restore-Zz99Zz", "a.jpg", "a.jpg_original"}, "it is not the file that run made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "library";
        write_file(root / "a.jpg", "photo");
        write_file(root / "a.jpg_original", "the backup");
        const fs::path records = dir / "in-flight";
        RecordsFolder folder(records);
        {
            testing::StartingGate gate;
            testing::Child run("in-flight-restore",
                               {records.native(), root.native(), (root / "a.jpg").native(), temporary,
                                c.noted ? "noted" : "unnoted"},
                               gate, dir / "run-output");
            ASSERT_EQ(run.wait(30s), 0);
        }
        write_file(root / ".tamrel-restore-Zz99Zz", "not this run's");
        if (!c.backup_kept) fs::remove(root / "a.jpg_original");
        if (c.replaced) {
            fs::remove(root / temporary);
            write_file(root / temporary, "another");
        }
        ::testing::internal::CaptureStderr();
        writing::recover_in_flight();
        const std::string said = ::testing::internal::GetCapturedStderr();
        const auto names = names_in(root);
        EXPECT_EQ(names.size(), c.after.size()) << ::testing::PrintToString(names);
        for (std::size_t i = 0; i < std::min(names.size(), c.after.size()); ++i) {
            const std::string& expected = c.after[i];
            EXPECT_TRUE(names[i] == expected ||
                        (expected.ends_with('*') && names[i].starts_with(expected.substr(0, expected.size() - 1))))
                << names[i] << " is not " << expected;
        }
        EXPECT_EQ(names_in(records).size(), 0u);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

// A record whose process still runs (another window's photo in hand) is left alone.
TEST(InFlight, TheStartLeavesTheRecordOfARunningWindowAlone) {
    TempDir dir;
    const fs::path root = dir / "library";
    write_file(root / "a.jpg", "photo");
    RecordsFolder records(dir / "in-flight");
    const CheckedPhotoFile photo = checked(root, root / "a.jpg");
    auto in_flight = writing::PhotoInFlight::take(photo);
    ASSERT_TRUE(in_flight) << in_flight.error().message;
    ASSERT_TRUE(in_flight->record(writing::InFlightKind::Write, "a.jpg_exiftool_tmp"));
    write_file(root / "a.jpg_exiftool_tmp", "being written");

    writing::recover_in_flight();
    EXPECT_TRUE(fs::exists(root / "a.jpg_exiftool_tmp"));
    EXPECT_EQ(names_in(dir / "in-flight").size(), 1u);
}

// Two windows write the same photo: the second waits for the first, whose ExifTool's temporary
// file it never sees (and so never takes for one left from an interrupted write, nor removes);
// then it writes. Each window is a thread here, with a lock file of its own opening.
TEST(InFlight, AWindowWaitsForAnotherWindowsWriteOfTheSamePhoto) {
    TempDir dir;
    const fs::path root = dir / "library";
    fs::create_directories(root);
    testing::make_photo(root / "a.jpg", {"-XMP-dc:Title=before"});
    RecordsFolder records(dir / "in-flight");
    SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};

    const CheckedPhotoFile first = checked(root, root / "a.jpg");
    std::optional<writing::PhotoInFlight> held;
    {
        auto taken = writing::PhotoInFlight::take(first);
        ASSERT_TRUE(taken) << taken.error().message;
        held.emplace(std::move(*taken));
    }
    ASSERT_TRUE(held->record(writing::InFlightKind::Write, "a.jpg_exiftool_tmp"));
    write_file(root / "a.jpg_exiftool_tmp", "the first window's ExifTool at work");

    auto edit = writing::decode_edit(Json::parse(R"({"title": {"state": "set", "value": "second"}})"));
    ASSERT_TRUE(edit);
    auto changes = std::move(*edit).check();
    ASSERT_TRUE(changes);
    std::atomic<bool> done{false};
    Result<WriteResult> second = fail(AppError::internal("not run", "yet"));
    std::thread other([&] {
        auto run = writing::with_value_files(changes->changes, [&](std::span<const PathChange> with_paths) {
            const CheckedPhotoFile photo = checked(root, root / "a.jpg");
            return writing::write_photo_file(exiftool, photo, with_paths);
        });
        second = run ? std::move(run->result) : fail(run.error());
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done) << "the second window did not wait";
    EXPECT_EQ(testing::read_file(root / "a.jpg_exiftool_tmp"), "the first window's ExifTool at work");
    fs::remove(root / "a.jpg_exiftool_tmp");
    held.reset();
    other.join();

    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, WriteResult::written((root / "a.jpg_original").string(), {}));
    auto reading = exiftool.run([&](ExifTool& process) { return metadata::read_metadata(process, root / "a.jpg"); });
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->friendly.title, "second");
    EXPECT_EQ(names_in(dir / "in-flight"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamrel
