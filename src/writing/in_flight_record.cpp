/*
 * Turns a Record into its text on disk and back, and names record files. The text is a header
 * followed by key=value fields, each ended by a NUL byte, with note fields appended as the work
 * goes on. parse_record accepts the fields in any order and ignores unknown keys. It needs the key
 * fields, rejects any malformed one, and drops a trailing field that lacks its terminator.
 * record_name derives the file name from the folder's device and inode and a hash of the photo's
 * name, so every process working on one photo reaches the same record file.
 */
#include "writing/in_flight_record.hpp"

#include <algorithm>
#include <charconv>

namespace tamrel::writing::in_flight {

namespace fs = std::filesystem;

namespace {

// A text whose first field differs from this header is not read as a record.
constexpr std::string_view kHeader = "tamrel-in-flight 2";
constexpr std::string_view kWriteWord = "write";
constexpr std::string_view kRestoreWord = "restore";

// FNV-1a: names that collide only share a lock.
std::uint64_t name_hash(std::string_view name) {
    // These are the 64-bit FNV-1a offset basis and prime; each byte is xored in, then the hash is
    // multiplied, wrapping modulo 2^64.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Inode 12 born at 34 gives "12:34".
std::string identity_text(const Identity& identity) {
    return std::to_string(identity.inode) + ":" + std::to_string(identity.born);
}

std::optional<Identity> parse_identity(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Identity identity;
    const std::string_view inode = text.substr(0, colon);
    const std::string_view born = text.substr(colon + 1);
    // Each part must be read to its end, so "12:34x" is rejected.
    if (std::from_chars(inode.data(), inode.data() + inode.size(), identity.inode).ptr != inode.data() + inode.size() ||
        std::from_chars(born.data(), born.data() + born.size(), identity.born).ptr != born.data() + born.size())
        return std::nullopt;
    return identity;
}

}  // namespace

// Each note is one field, appended to the record without rewriting it: "note=12:34/56:78", or
// "note=12:34/-" when the photo had no identity, each followed by a NUL.
std::string note_text(const Note& note) {
    return "note=" + identity_text(note.temporary) + "/" + (note.photo ? identity_text(*note.photo) : "-") +
           std::string(1, '\0');
}

std::string record_text(const Record& record) {
    // The folder chain is joined with commas, such as "7,19,42".
    std::string chain;
    for (std::uint64_t inode : record.folder.chain) {
        if (!chain.empty()) chain += ',';
        chain += std::to_string(inode);
    }
    std::string text(kHeader);
    // NUL separates fields because no Linux path or file name can contain it.
    text += '\0';
    const std::pair<std::string_view, std::string> fields[] = {
        {"kind", std::string(record.kind == InFlightKind::Write ? kWriteWord : kRestoreWord)},
        {"root", record.root.native()},
        {"below", record.below.native()},
        {"boot", record.boot},
        {"device", std::to_string(record.folder.device)},
        {"inode", std::to_string(record.folder.inode)},
        {"folder-born", std::to_string(record.folder.born)},
        {"file-system", record.folder.file_system},
        {"chain", chain},
        {"name", record.name},
        {"photo", identity_text(record.photo)},
        {"temporary", record.temporary},
        {"worker", std::to_string(record.worker_group) + ":" + std::to_string(record.worker_started)},
    };
    for (const auto& [key, value] : fields) {
        text += key;
        text += '=';
        text += value;
        text += '\0';
    }
    for (const Note& note : record.notes) text += note_text(note);
    return text;
}

namespace {

template <typename Number>
bool number_from(std::string_view text, Number& number) {
    return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), number).ptr == text.data() + text.size();
}

}  // namespace

std::optional<Record> parse_record(std::string_view text) {
    const auto first = text.find('\0');
    // A text without a terminated header, or with another header, is no record.
    if (first == std::string_view::npos || text.substr(0, first) != kHeader) return std::nullopt;
    text.remove_prefix(first + 1);
    Record record;
    std::vector<std::string_view> seen;
    while (!text.empty()) {
        const auto end = text.find('\0');
        // A last field cut short (a power loss while a note was added) is not part of the record.
        if (end == std::string_view::npos) break;
        const std::string_view field = text.substr(0, end);
        text.remove_prefix(end + 1);
        const auto equals = field.find('=');
        // A field without '=' rejects the whole record.
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = field.substr(0, equals);
        const std::string_view value = field.substr(equals + 1);
        // Notes may repeat and are kept in file order, so the last one is the newest.
        if (key == "note") {
            const auto slash = value.find('/');
            if (slash == std::string_view::npos) return std::nullopt;
            auto temporary = parse_identity(value.substr(0, slash));
            if (!temporary) return std::nullopt;
            Note note{*temporary, std::nullopt};
            if (value.substr(slash + 1) != "-") {
                note.photo = parse_identity(value.substr(slash + 1));
                if (!note.photo) return std::nullopt;
            }
            record.notes.push_back(note);
            continue;
        }
        // Keys are only gathered here and checked below; an unknown key passes through untouched.
        seen.push_back(key);
        bool good = true;
        if (key == "kind") {
            good = value == kWriteWord || value == kRestoreWord;
            // An unknown kind still sets Restore here, but `good` then rejects the record.
            record.kind = value == kWriteWord ? InFlightKind::Write : InFlightKind::Restore;
        } else if (key == "root") {
            record.root = fs::path(std::string(value));
        } else if (key == "below") {
            record.below = fs::path(std::string(value));
        } else if (key == "boot") {
            record.boot = std::string(value);
        } else if (key == "device") {
            // number_from rejects an empty value, so "device=" fails.
            good = number_from(value, record.folder.device);
        } else if (key == "inode") {
            good = number_from(value, record.folder.inode);
        } else if (key == "folder-born") {
            good = number_from(value, record.folder.born);
        } else if (key == "file-system") {
            record.folder.file_system = std::string(value);
        } else if (key == "chain") {
            // Each comma-separated piece must be a number: "7,,9" fails at its empty piece, and an
            // empty value leaves the chain empty.
            for (std::string_view rest = value; good && !rest.empty();) {
                const auto comma = rest.find(',');
                std::uint64_t inode = 0;
                good = number_from(rest.substr(0, comma), inode);
                record.folder.chain.push_back(inode);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else if (key == "name") {
            record.name = std::string(value);
        } else if (key == "photo") {
            auto photo = parse_identity(value);
            good = photo.has_value();
            if (photo) record.photo = *photo;
        } else if (key == "temporary") {
            record.temporary = std::string(value);
        } else if (key == "worker") {
            const auto colon = value.find(':');
            good = colon != std::string_view::npos && number_from(value.substr(0, colon), record.worker_group) &&
                   number_from(value.substr(colon + 1), record.worker_started);
        }
        if (!good) return std::nullopt;
    }
    // Boot, folder-born, file-system, chain and worker may be absent and then keep their defaults.
    for (std::string_view key : {"kind", "root", "below", "device", "inode", "name", "photo", "temporary"}) {
        if (std::find(seen.begin(), seen.end(), key) == seen.end()) return std::nullopt;
    }
    // Plain names in the folder, nothing that could lead elsewhere.
    for (const std::string& name : {record.name, record.temporary}) {
        // For example, "a/b" or ".." as a name rejects the record.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    }
    return record;
}

std::string record_name(std::uint64_t device, std::uint64_t inode, const std::string& name) {
    // Device 0x803, inode 0x1a and the name's hash give "803-1a-" followed by the hash in hex.
    return hex(device) + "-" + hex(inode) + "-" + hex(name_hash(name));
}


}  // namespace tamrel::writing::in_flight
