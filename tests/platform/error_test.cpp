/*
 * Checks how AppError turns a step description, a path and a system error number into an error
 * kind, a readable message and a JSON object. Each test builds errors through the named
 * constructors and compares their fields, or the text that to_json_text writes from to_json. Bytes
 * that are not UTF-8, in a path or in a message, come out as replacement characters instead of
 * making anything fail.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error.hpp"

namespace tamrel {
namespace {

// Only ENOENT, EACCES, EPERM and ENOSPC get kinds of their own here: a quota, read-only, too-big
// or plain I/O failure all fall under Io, not DiskFull.
TEST(AppError, SystemErrorsMapOntoKinds) {
    const struct {
        int error_number;
        ErrorKind kind;
    } cases[] = {
        {ENOENT, ErrorKind::NotFound},   {EACCES, ErrorKind::PermissionDenied}, {EPERM, ErrorKind::PermissionDenied},
        {ENOSPC, ErrorKind::DiskFull},   {EDQUOT, ErrorKind::Io},                {EROFS, ErrorKind::Io},
        {EFBIG, ErrorKind::Io},          {EIO, ErrorKind::Io},
    };
    for (const auto& c : cases) {
        const AppError error = AppError::from_io("Could not open the photo", "/p/a.jpg", c.error_number);
        // Streaming the error number into the failure output names the case that failed.
        EXPECT_EQ(error.kind, c.kind) << c.error_number;
    }
}

TEST(AppError, FromIoNamesStepPathAndSystemReason) {
    const AppError error = AppError::from_io("Could not open the photo", "/photos/a.jpg", ENOENT);
    // The message is the step, the path in double quotes, a colon, the system's reason and then
    // the error number in parentheses; ENOENT gives 2 here.
    EXPECT_EQ(error.message, "Could not open the photo \"/photos/a.jpg\": No such file or directory (os error 2)");
    EXPECT_EQ(error.path, "/photos/a.jpg");
    // The JSON keeps the member order kind, message, path, and the kind is written in camelCase.
    EXPECT_EQ(to_json_text(error.to_json()),
              R"j({"kind":"notFound","message":"Could not open the photo \"/photos/a.jpg\": No such file or directory (os error 2)","path":"/photos/a.jpg"})j");
}

TEST(AppError, JsonHasThreeMembersInOrderWithNullPath) {
    const AppError error = AppError::invalid_input("Library 3 is not the open library");
    EXPECT_EQ(to_json_text(error.to_json()),
              R"({"kind":"invalidInput","message":"Library 3 is not the open library","path":null})");
    // internal appends a colon and the value as compact JSON, keeping the parsed member order (b
    // before a) instead of sorting it.
    EXPECT_EQ(to_json_text(AppError::internal("Could not parse", Json::parse(R"({"b":1,"a":[true]})")).to_json()),
              R"({"kind":"internal","message":"Could not parse: {\"b\":1,\"a\":[true]}","path":null})");
}

TEST(AppError, PathsThatAreNotUtf8BecomeReplacementCharacters) {
    // A path holding a byte that is not valid UTF-8 on its own.
    const std::filesystem::path path("/photos/caf\xE9.jpg");
    const AppError error = AppError::from_io("Could not open the photo", path, EACCES);
    EXPECT_EQ(error.path, "/photos/caf\uFFFD.jpg");
    EXPECT_NE(error.message.find("\"/photos/caf\uFFFD.jpg\""), std::string::npos);
    EXPECT_EQ(AppError::io("Refused", path).path, "/photos/caf\uFFFD.jpg");
    EXPECT_EQ(AppError::exiftool("x", path).kind, ErrorKind::Exiftool);
    // Writing the JSON never throws, whatever the bytes.
    AppError raw{ErrorKind::Io, "bad \xFF byte", std::nullopt};
    // The bad byte in the message is replaced in the written JSON, just as it is in paths.
    EXPECT_EQ(to_json_text(raw.to_json()), "{\"kind\":\"io\",\"message\":\"bad \uFFFD byte\",\"path\":null}");
}

}  // namespace
}  // namespace tamrel
