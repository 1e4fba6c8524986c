/*
 * Reads an open image file whole and walks its container structure from the first byte to the end,
 * answering whether the file is complete. reads_to_its_end loads the bytes through read_whole,
 * then hands them to the walker for the given ImageKind. Each walker steps through the bytes in a
 * string_view and answers false at the first length or offset that would run past the data. byte
 * and big_endian read values for the JPEG, PNG and HEIF walkers; the TIFF walker reads in the
 * file's own byte order.
 */
#include "writing/image_end.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::writing {

namespace {

// Sizes the buffer from fstat and fills it with pread from offset 0, so the descriptor's current
// position neither matters nor moves; an empty file yields an empty string, which every walker
// rejects.
std::optional<std::string> read_whole(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || facts.st_size < 0) return std::nullopt;
    std::string data(static_cast<std::size_t>(facts.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        // Zero means the file ended before the size fstat reported, so a shrinking file fails
        // instead of giving a partial copy.
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return data;
}

std::uint8_t byte(std::string_view data, std::size_t at) { return static_cast<std::uint8_t>(data[at]); }

// Most significant byte first: bytes 0x01 0x02 give 258. The caller must keep at + bytes within
// data, since byte() does no bounds check.
std::uint32_t big_endian(std::string_view data, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | byte(data, at + static_cast<std::size_t>(i));
    return value;
}

// Segments up to the end of image marker; after each start of scan, the coded data up to the next
// marker (0xFF followed by anything but a stuffed zero, a restart marker or fill).
bool jpeg_to_its_end(std::string_view data) {
    // A JPEG must open with the start-of-image pair FF D8.
    if (data.size() < 4 || byte(data, 0) != 0xFF || byte(data, 1) != 0xD8) return false;
    std::size_t at = 2;
    for (;;) {
        if (at >= data.size() || byte(data, at) != 0xFF) return false;
        while (at < data.size() && byte(data, at) == 0xFF) ++at;
        if (at >= data.size()) return false;
        const std::uint8_t marker = byte(data, at++);
        if (marker == 0xD9) return true;
        // These markers carry no length field, so the next marker follows at once.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (at + 2 > data.size()) return false;
        const std::uint32_t length = big_endian(data, at, 2);
        // The length counts its own two bytes, so a value of 2 is an empty segment and anything
        // below 2 is malformed.
        if (length < 2 || at + length > data.size()) return false;
        at += length;
        if (marker != 0xDA) continue;
        // Scans the coded data after a start of scan and stops with at on the FF of a real marker,
        // which the outer loop then reads.
        for (;;) {
            // Both bytes of a pair must be present, so data cut inside the scan fails here.
            if (at + 1 >= data.size()) return false;
            if (byte(data, at) != 0xFF) {
                ++at;
                continue;
            }
            const std::uint8_t next = byte(data, at + 1);
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                at += 2;
            } else if (next == 0xFF) {
                // On FF FF, steps one byte so that the second FF is tested as the start of a pair.
                ++at;
            } else {
                break;
            }
        }
    }
}

// Chunks (length, type, data, check) up to a whole IEND chunk.
bool png_to_its_end(std::string_view data) {
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    if (!data.starts_with(kSignature)) return false;
    std::size_t at = kSignature.size();
    for (;;) {
        if (at + 8 > data.size()) return false;
        // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte check value, so it ends
        // at at + 12 + length: an IEND chunk with length 0 takes 12 bytes.
        const std::uint64_t length = big_endian(data, at, 4);
        if (length > 0x7fffffffu) return false;
        const std::uint64_t end = at + 12 + length;
        if (end > data.size()) return false;
        // IEND counts only once its whole chunk fits; any bytes after it are not looked at.
        if (data.substr(at + 4, 4) == "IEND") return true;
        at = static_cast<std::size_t>(end);
    }
}

// Top-level boxes, beginning with "ftyp", filling the file exactly (a box of size 0 runs to its end).
bool heif_to_its_end(std::string_view data) {
    if (data.size() < 8 || data.substr(4, 4) != "ftyp") return false;
    std::size_t at = 0;
    while (at < data.size()) {
        if (at + 8 > data.size()) return false;
        std::uint64_t size = big_endian(data, at, 4);
        // A size of 0 means the box runs to the end of the file, so nothing more is read.
        if (size == 0) return true;
        if (size == 1) {
            if (at + 16 > data.size()) return false;
            // A size of 1 means the real size is the 64-bit value in the next eight bytes.
            size = (std::uint64_t(big_endian(data, at + 8, 4)) << 32) | big_endian(data, at + 12, 4);
        }
        // No box is shorter than its 8-byte header, and none may reach past the bytes that remain.
        if (size < 8 || size > data.size() - at) return false;
        at += static_cast<std::size_t>(size);
    }
    return at == data.size();
}

// Every directory reached from the header (through the next-directory links and the Exif, GPS and
// sub-directory tags), every value kept outside its entry, and every strip or tile the directories
// name, inside the file. BigTIFF, which ExifTool does not write, is not read.
bool tiff_to_its_end(std::string_view data) {
    if (data.size() < 8) return false;
    const bool little = data.starts_with(std::string_view("II*\0", 4));
    if (!little && !data.starts_with(std::string_view("MM\0*", 4))) return false;
    const auto number = [&](std::size_t at, int bytes) -> std::uint32_t {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const std::uint32_t b = byte(data, at + static_cast<std::size_t>(i));
            // In little-endian order the bytes 2A 00 read as 42; in big-endian order the same two
            // bytes read as 10752.
            value |= little ? b << (8 * i) : b << (8 * (bytes - 1 - i));
        }
        return value;
    };
    const auto type_size = [](std::uint32_t type) -> std::uint64_t {
        switch (type) {
            case 1: case 2: case 6: case 7: return 1;
            case 3: case 8: return 2;
            case 4: case 9: case 11: case 13: return 4;
            case 5: case 10: case 12: return 8;
            default: return 0;
        }
    };
    // The first directory's offset sits at byte 4; more offsets are pushed as they are found.
    std::vector<std::uint32_t> pending{number(4, 4)};
    std::set<std::uint32_t> seen;
    while (!pending.empty()) {
        const std::uint64_t at = pending.back();
        pending.pop_back();
        if (at == 0) continue;
        // A directory offset met twice, or more than 1000 directories, ends the walk, so loops
        // cannot run forever.
        if (!seen.insert(static_cast<std::uint32_t>(at)).second || seen.size() > 1000) return false;
        if (at + 2 > data.size()) return false;
        const std::uint32_t count = number(static_cast<std::size_t>(at), 2);
        // Each directory is a 2-byte count, 12-byte entries and a 4-byte next link: a count of 3
        // at offset 8 needs 50 bytes.
        const std::uint64_t end = at + 2 + 12 * std::uint64_t(count);
        if (end + 4 > data.size()) return false;
        std::vector<std::uint64_t> offsets;
        std::vector<std::uint64_t> lengths;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t entry = static_cast<std::size_t>(at + 2 + 12 * std::uint64_t(i));
            const std::uint32_t tag = number(entry, 2);
            const std::uint32_t type = number(entry + 2, 2);
            const std::uint64_t values = number(entry + 4, 4);
            const std::uint64_t each = type_size(type);
            std::size_t where = entry + 8;
            // Values that take more than four bytes are kept at the offset stored in the entry,
            // and must lie inside the file.
            if (each * values > 4) {
                where = number(entry + 8, 4);
                if (where + each * values > data.size()) return false;
            }
            const auto value = [&](std::uint64_t k) -> std::uint64_t {
                return each == 2 ? number(where + static_cast<std::size_t>(2 * k), 2)
                                 : number(where + static_cast<std::size_t>(4 * k), 4);
            };
            // Only 2- and 4-byte values can be offsets, lengths or directory links.
            if (each != 2 && each != 4) continue;
            if (tag == 273 || tag == 324) {
                for (std::uint64_t k = 0; k < values; ++k) offsets.push_back(value(k));
            } else if (tag == 279 || tag == 325) {
                for (std::uint64_t k = 0; k < values; ++k) lengths.push_back(value(k));
            } else if ((tag == 34665 || tag == 34853 || tag == 330) && each == 4) {
                for (std::uint64_t k = 0; k < values; ++k) pending.push_back(static_cast<std::uint32_t>(value(k)));
            }
        }
        // Each strip or tile offset needs its byte count, and each pair must end inside the file.
        if (offsets.size() != lengths.size()) return false;
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            if (offsets[k] + lengths[k] > data.size()) return false;
        }
        // A next link of 0 is pushed as well and skipped at the top of the loop.
        pending.push_back(number(static_cast<std::size_t>(end), 4));
    }
    return true;
}

}  // namespace

bool reads_to_its_end(int fd, ImageKind kind) {
    const auto data = read_whole(fd);
    if (!data) return false;
    switch (kind) {
        case ImageKind::Jpeg: return jpeg_to_its_end(*data);
        case ImageKind::Png: return png_to_its_end(*data);
        case ImageKind::Heif: return heif_to_its_end(*data);
        case ImageKind::Tiff: return tiff_to_its_end(*data);
    }
    // Reached only for a value of ImageKind that none of the cases names.
    return false;
}

}  // namespace tamrel::writing
