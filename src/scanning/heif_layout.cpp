#include "scanning/heif_layout.hpp"


#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "platform/process.hpp"

namespace tamrel {

namespace {

// HEVC NAL unit types: the coded slices come below the first parameter set.
constexpr int kVideoParameterSet = 32;
constexpr int kSequenceParameterSet = 33;
constexpr int kPictureParameterSet = 34;

// How much larger than its size box a coded picture may be.
constexpr std::uint64_t kMostPadding = 8;

// Bounds on what is read into memory: a phone's meta box is a few kilobytes, a tile some hundreds.
constexpr std::uint64_t kMostMetaBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kMostTileBytes = std::uint64_t{256} << 20;
// The longest side read here: far beyond any camera's, and small enough that every position and
// size stays well inside an int.
constexpr std::uint32_t kMostSide = 1u << 16;

}  // namespace

std::optional<std::string> read_file_range(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    std::string bytes(length, '\0');
    if (!read_exactly_at(fd, bytes.data(), bytes.size(), offset)) return std::nullopt;
    return bytes;
}

namespace {

// Big-endian fields read one after another from a run of bytes; any read past its end marks the
// reader failed and gives zeros from then on.
class Fields {
public:
    explicit Fields(std::string_view bytes) : bytes_(bytes) {}

    std::uint64_t number(std::size_t size) {
        if (!ok_ || size > bytes_.size() - at_) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) value = value << 8 | std::uint8_t(bytes_[at_ + i]);
        at_ += size;
        return value;
    }
    std::uint32_t u8() { return std::uint32_t(number(1)); }
    std::uint32_t u16() { return std::uint32_t(number(2)); }
    std::uint32_t u32() { return std::uint32_t(number(4)); }
    std::string_view take(std::size_t size) {
        if (!ok_ || size > bytes_.size() - at_) {
            ok_ = false;
            return {};
        }
        const std::string_view part = bytes_.substr(at_, size);
        at_ += size;
        return part;
    }
    std::string_view rest() { return take(bytes_.size() - at_); }
    bool ok() const { return ok_; }
    bool at_end() const { return at_ == bytes_.size(); }
    std::size_t position() const { return at_; }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

struct Box {
    std::string_view type;
    std::string_view payload;
};

struct BoxHeader {
    std::string_view type;
    std::uint64_t size = 0;  // the whole box's, its header included
    std::uint64_t header = 8;
};

// A box's header read from `f`, the box starting with at most `remaining` bytes before the end of
// what holds it; a size of 0 is a box that runs to that end. Nothing when the box cannot fit.
std::optional<BoxHeader> read_box_header(Fields& f, std::uint64_t remaining) {
    BoxHeader box;
    box.size = f.u32();
    box.type = f.take(4);
    if (box.size == 1) {
        box.size = f.number(8);
        box.header = 16;
    } else if (box.size == 0) {
        box.size = remaining;
    }
    if (!f.ok() || box.size < box.header || box.size > remaining) return std::nullopt;
    return box;
}

// The boxes that fill `bytes` one after another; nothing when one runs past the end.
std::optional<std::vector<Box>> boxes_in(std::string_view bytes) {
    std::vector<Box> boxes;
    Fields fields(bytes);
    while (!fields.at_end()) {
        const auto header = read_box_header(fields, bytes.size() - fields.position());
        if (!header) return std::nullopt;
        const std::string_view payload = fields.take(std::size_t(header->size - header->header));
        if (!fields.ok()) return std::nullopt;
        boxes.push_back({header->type, payload});
    }
    return boxes;
}

const Box* find_box(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& box : boxes)
        if (box.type == type) return &box;
    return nullptr;
}

struct Item {
    std::string type;
    bool located = false;
    int construction_method = 0;
    std::uint64_t base_offset = 0;
    std::vector<FileExtent> extents;
    std::vector<std::uint32_t> properties;  // indexes into ipco, in their listed order, 1-based
};

struct Meta {
    std::uint32_t primary = 0;
    std::map<std::uint32_t, Item> items;
    std::map<std::uint32_t, std::vector<std::uint32_t>> tiles_of;  // dimg references
    std::vector<Box> properties;                                  // ipco, 0-based here
    std::string_view idat;
};

bool read_pitm(std::string_view payload, Meta& meta) {
    Fields f(payload);
    const std::uint32_t version = f.u8();
    f.take(3);
    meta.primary = version == 0 ? f.u16() : f.u32();
    return f.ok();
}

bool read_iinf(std::string_view payload, Meta& meta) {
    Fields f(payload);
    const std::uint32_t version = f.u8();
    f.take(3);
    const std::uint32_t count = version == 0 ? f.u16() : f.u32();
    if (!f.ok()) return false;
    const auto entries = boxes_in(f.rest());
    if (!entries || entries->size() != count) return false;
    for (const Box& entry : *entries) {
        if (entry.type != "infe") continue;
        Fields e(entry.payload);
        const std::uint32_t infe_version = e.u8();
        e.take(3);
        // Earlier versions carry no item type.
        if (infe_version < 2) return false;
        const std::uint32_t id = infe_version == 2 ? e.u16() : e.u32();
        const std::uint32_t protection = e.u16();
        const std::string_view type = e.take(4);
        if (!e.ok() || protection != 0) return false;
        meta.items[id].type = std::string(type);
    }
    return true;
}

bool read_iloc(std::string_view payload, Meta& meta) {
    Fields f(payload);
    const std::uint32_t version = f.u8();
    f.take(3);
    if (version > 2) return false;
    const std::uint32_t sizes = f.u8();
    const std::size_t offset_size = sizes >> 4, length_size = sizes & 15;
    const std::uint32_t more = f.u8();
    const std::size_t base_offset_size = more >> 4, index_size = version > 0 ? more & 15 : 0;
    for (const std::size_t size : {offset_size, length_size, base_offset_size, index_size})
        if (size != 0 && size != 4 && size != 8) return false;
    const std::uint32_t count = version < 2 ? f.u16() : f.u32();
    for (std::uint32_t i = 0; i < count && f.ok(); ++i) {
        const std::uint32_t id = version < 2 ? f.u16() : f.u32();
        Item& item = meta.items[id];
        if (item.located) return false;
        if (version > 0) item.construction_method = int(f.u16() & 15);
        const std::uint32_t data_reference = f.u16();
        item.base_offset = f.number(base_offset_size);
        const std::uint32_t extents = f.u16();
        if (data_reference != 0) return false;
        item.located = true;
        for (std::uint32_t x = 0; x < extents && f.ok(); ++x) {
            f.number(index_size);
            FileExtent extent;
            extent.offset = f.number(offset_size);
            extent.length = f.number(length_size);
            item.extents.push_back(extent);
        }
    }
    return f.ok();
}

bool read_iref(std::string_view payload, Meta& meta) {
    Fields f(payload);
    const std::uint32_t version = f.u8();
    f.take(3);
    const std::size_t id_size = version == 0 ? 2 : 4;
    if (!f.ok()) return false;
    const auto references = boxes_in(f.rest());
    if (!references) return false;
    for (const Box& reference : *references) {
        Fields r(reference.payload);
        const std::uint32_t from = std::uint32_t(r.number(id_size));
        const std::uint32_t count = r.u16();
        std::vector<std::uint32_t> to;
        for (std::uint32_t i = 0; i < count && r.ok(); ++i) to.push_back(std::uint32_t(r.number(id_size)));
        if (!r.ok()) return false;
        if (reference.type == "dimg") {
            if (meta.tiles_of.contains(from)) return false;
            meta.tiles_of[from] = std::move(to);
        }
    }
    return true;
}

bool read_iprp(std::string_view payload, Meta& meta) {
    const auto boxes = boxes_in(payload);
    if (!boxes) return false;
    const Box* ipco = find_box(*boxes, "ipco");
    if (!ipco) return false;
    auto properties = boxes_in(ipco->payload);
    if (!properties) return false;
    meta.properties = std::move(*properties);
    for (const Box& box : *boxes) {
        if (box.type != "ipma") continue;
        Fields f(box.payload);
        const std::uint32_t version = f.u8();
        const std::uint32_t flags = std::uint32_t(f.number(3));
        const std::uint32_t count = f.u32();
        for (std::uint32_t i = 0; i < count && f.ok(); ++i) {
            const std::uint32_t id = version < 1 ? f.u16() : f.u32();
            const std::uint32_t associations = f.u8();
            Item& item = meta.items[id];
            for (std::uint32_t a = 0; a < associations && f.ok(); ++a) {
                const std::uint32_t index = (flags & 1) ? f.u16() & 0x7FFF : f.u8() & 0x7F;
                if (index == 0) continue;
                if (index > meta.properties.size()) return false;
                item.properties.push_back(index);
            }
        }
        if (!f.ok()) return false;
    }
    return true;
}

std::optional<Meta> read_meta(std::string_view payload) {
    Fields f(payload);
    f.take(4);  // version and flags
    if (!f.ok()) return std::nullopt;
    const auto boxes = boxes_in(f.rest());
    if (!boxes) return std::nullopt;
    Meta meta;
    const Box* pitm = find_box(*boxes, "pitm");
    const Box* iinf = find_box(*boxes, "iinf");
    const Box* iloc = find_box(*boxes, "iloc");
    const Box* iprp = find_box(*boxes, "iprp");
    if (!pitm || !iinf || !iloc || !iprp) return std::nullopt;
    if (!read_pitm(pitm->payload, meta) || !read_iinf(iinf->payload, meta) || !read_iloc(iloc->payload, meta) ||
        !read_iprp(iprp->payload, meta))
        return std::nullopt;
    if (const Box* iref = find_box(*boxes, "iref"); iref && !read_iref(iref->payload, meta)) return std::nullopt;
    if (const Box* idat = find_box(*boxes, "idat")) meta.idat = idat->payload;
    return meta;
}

// The properties of an item that this reader understands; any other (a crop, an unknown essential
// property) makes the photo libheif's.
struct Properties {
    const Box* hvcc = nullptr;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    // Whether libheif gives the item's size as its size box turned a quarter: it turns the size it
    // has read by each rotation listed after the size box, in the order the item lists them, and
    // not by one listed before.
    bool size_turned = false;
    std::vector<HeifTransform> transforms;
    // libheif decodes no item with more than one of either.
    bool repeats_a_transform = false;
    // An nclx colour box: its matrix coefficients and full-range flag.
    std::optional<std::pair<int, bool>> colour;
};

std::optional<Properties> properties_of(const Meta& meta, const Item& item) {
    Properties found;
    int rotations = 0, mirrors = 0;
    for (const std::uint32_t index : item.properties) {
        const Box& box = meta.properties[index - 1];
        if (box.type == "hvcC") {
            found.hvcc = &box;
        } else if (box.type == "ispe") {
            Fields f(box.payload);
            f.take(4);
            const std::uint32_t width = f.u32(), height = f.u32();
            if (!f.ok()) return std::nullopt;
            found.size = {width, height};
            found.size_turned = false;
        } else if (box.type == "irot") {
            Fields f(box.payload);
            const int turns = int(f.u8() & 3);
            if (!f.ok()) return std::nullopt;
            found.transforms.push_back({HeifTransform::Kind::Rotate, turns});
            if (found.size && (turns & 1)) found.size_turned = !found.size_turned;
            ++rotations;
        } else if (box.type == "imir") {
            Fields f(box.payload);
            const int axis = int(f.u8() & 1);
            if (!f.ok()) return std::nullopt;
            found.transforms.push_back({HeifTransform::Kind::Mirror, axis});
            ++mirrors;
        } else if (box.type == "colr") {
            // An ICC profile is read through libheif; an nclx description decides how the samples
            // turn into RGB. Two of them are left to libheif to choose from.
            Fields f(box.payload);
            if (f.take(4) != "nclx") continue;
            f.take(4);  // primaries, transfer
            const int matrix = int(f.u16());
            const bool full_range = (f.u8() & 0x80) != 0;
            if (!f.ok() || found.colour) return std::nullopt;
            found.colour = {matrix, full_range};
        } else if (box.type != "pixi" && box.type != "pasp") {
            // Pixel aspect is not shown anywhere.
            return std::nullopt;
        }
    }
    found.repeats_a_transform = rotations > 1 || mirrors > 1;
    return found;
}

// The item's data when it is held in the meta box's idat, or its extents in the file otherwise.
std::optional<std::vector<FileExtent>> extents_of(const Item& item, std::uint64_t file_size) {
    if (!item.located || item.construction_method != 0 || item.extents.empty()) return std::nullopt;
    std::vector<FileExtent> extents;
    std::uint64_t total = 0;
    for (const FileExtent& extent : item.extents) {
        if (extent.length == 0 || item.base_offset > file_size || extent.offset > file_size - item.base_offset)
            return std::nullopt;
        const std::uint64_t start = item.base_offset + extent.offset;
        if (extent.length > file_size - start) return std::nullopt;
        total += extent.length;
        if (total > kMostTileBytes) return std::nullopt;
        extents.push_back({start, extent.length});
    }
    return extents;
}

std::optional<std::string> small_item_data(int fd, const Meta& meta, const Item& item, std::uint64_t file_size) {
    if (!item.located || item.extents.empty()) return std::nullopt;
    std::string data;
    for (const FileExtent& extent : item.extents) {
        if (extent.length == 0 || extent.length > 64) return std::nullopt;
        if (item.construction_method == 1) {
            if (item.base_offset > meta.idat.size() || extent.offset > meta.idat.size() - item.base_offset ||
                extent.length > meta.idat.size() - item.base_offset - extent.offset)
                return std::nullopt;
            data.append(meta.idat.substr(std::size_t(item.base_offset + extent.offset), std::size_t(extent.length)));
        } else if (item.construction_method == 0) {
            if (item.base_offset > file_size || extent.offset > file_size - item.base_offset ||
                extent.length > file_size - item.base_offset - extent.offset)
                return std::nullopt;
            auto bytes = read_file_range(fd, item.base_offset + extent.offset, extent.length);
            if (!bytes) return std::nullopt;
            data += *bytes;
        } else {
            return std::nullopt;
        }
    }
    return data;
}

// The bits of a NAL unit's payload, its emulation prevention bytes taken out; reads past the end
// give zeros and mark the reader failed.
class Bits {
public:
    explicit Bits(std::string_view unit) {
        int zeros = 0;
        for (const char c : unit) {
            const auto byte = std::uint8_t(c);
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            bytes_.push_back(byte);
        }
    }

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ >= bytes_.size() * 8) {
                ok_ = false;
                return 0;
            }
            value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
            ++at_;
        }
        return value;
    }
    void skip(std::size_t count) { at_ += count; }
    // An unsigned exponential-Golomb number.
    std::uint32_t ue() {
        int leading = 0;
        while (ok_ && bits(1) == 0)
            if (++leading > 31) ok_ = false;
        if (!ok_) return 0;
        return std::uint32_t((std::uint64_t{1} << leading) - 1 + bits(leading));
    }
    bool ok() const { return ok_ && at_ <= bytes_.size() * 8; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// The size of the pictures a sequence parameter set codes, its conformance window cut off.
std::optional<std::pair<std::uint64_t, std::uint64_t>> coded_size(std::string_view sps) {
    Bits b(sps);
    b.skip(16 + 4);  // the NAL unit header, the video parameter set's id
    const std::uint32_t sub_layers = b.bits(3);
    b.skip(1);
    b.skip(96);  // the general profile, tier and level
    std::vector<std::pair<bool, bool>> present(sub_layers);
    for (auto& [profile, level] : present) {
        profile = b.bits(1) != 0;
        level = b.bits(1) != 0;
    }
    if (sub_layers > 0) b.skip(2 * (8 - sub_layers));
    for (const auto& [profile, level] : present) b.skip((profile ? 88 : 0) + (level ? 8 : 0));
    b.ue();  // the set's id
    const std::uint32_t chroma_format = b.ue();
    const bool separate_planes = chroma_format == 3 && b.bits(1) != 0;
    std::uint64_t width = b.ue(), height = b.ue();
    if (b.bits(1)) {
        const std::uint64_t sub_width = !separate_planes && (chroma_format == 1 || chroma_format == 2) ? 2 : 1;
        const std::uint64_t sub_height = !separate_planes && chroma_format == 1 ? 2 : 1;
        const std::uint64_t left = b.ue(), right = b.ue(), top = b.ue(), bottom = b.ue();
        if (sub_width * (left + right) >= width || sub_height * (top + bottom) >= height) return std::nullopt;
        width -= sub_width * (left + right);
        height -= sub_height * (top + bottom);
    }
    if (!b.ok() || chroma_format > 3) return std::nullopt;
    return std::pair{width, height};
}

// The HEVC configuration: its parameter sets, each after its size in 4 bytes, the size of the
// coded data's NAL lengths, and the size of the pictures it codes.
struct Configuration {
    std::string parameter_sets;
    int nal_length_size = 4;
    std::pair<std::uint64_t, std::uint64_t> coded_size;
};

std::optional<Configuration> configuration_of(std::string_view hvcc) {
    Fields f(hvcc);
    f.take(21);
    Configuration found;
    found.nal_length_size = int(f.u8() & 3) + 1;
    const std::uint32_t arrays = f.u8();
    std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
    for (std::uint32_t a = 0; a < arrays && f.ok(); ++a) {
        f.u8();
        const std::uint32_t units = f.u16();
        for (std::uint32_t u = 0; u < units && f.ok(); ++u) {
            const std::uint32_t length = f.u16();
            const std::string_view unit = f.take(length);
            if (!f.ok() || unit.empty()) return std::nullopt;
            if ((std::uint8_t(unit[0]) >> 1 & 0x3F) == kSequenceParameterSet) {
                const auto coded = coded_size(unit);
                if (!coded || (size && *size != *coded)) return std::nullopt;
                size = coded;
            }
            for (const int shift : {24, 16, 8, 0}) found.parameter_sets.push_back(char(length >> shift & 0xFF));
            found.parameter_sets.append(unit);
        }
    }
    if (!f.ok() || found.nal_length_size == 3 || !size) return std::nullopt;
    found.coded_size = *size;
    return found;
}

// ---- libheif's limits ---------------------------------------------------------------------------
//
// What the libheif this program decodes with (1.15.1 as Debian 12 patches it) refuses of a file of
// the plain form, found by decoding files at and just beyond each limit, and the reason its decode
// gives. The tile path refuses the same files with the same words, so that a thumbnail and the
// loupe agree whichever of them decodes the photo.

// A grid as wide or as high as this, with the limit set as the decoder sets it; any image whose
// size box is wider or higher.
constexpr std::uint64_t kLibheifSideLimit = kMostHeifGridSide;
// Decode operations for a grid (the grid's own and one for each place, a tile shown at several
// places counted at each) that libheif allows whatever the grid: beyond this, only while the count
// stays within twice what the grid would take with each tile item shown once.
constexpr std::uint64_t kLibheifFreeDecodes = 2000;
// Pixels libheif decodes for a grid (its own, and each tile's at each place) that it allows
// whatever the grid; beyond this, likewise only within twice the grid and each tile item once.
constexpr std::uint64_t kLibheifFreePixels = std::uint64_t{1} << 23;
// Coded pictures in one item's data.
constexpr int kLibheifMostCodedPictures = 8;

// libheif ends this one message with a line break, which is left out here.
HeifRefusal too_large(std::uint64_t width, std::uint64_t height) {
    return {"Memory allocation error: Security limit exceeded: Image size " + std::to_string(width) + "x" +
            std::to_string(height) + " exceeds the maximum image size " + std::to_string(kLibheifSideLimit) + "x" +
            std::to_string(kLibheifSideLimit)};
}
const HeifRefusal kTooManyDecodes{"Invalid input: Security limit exceeded: Too many derived-image decode operations"};
const HeifRefusal kRepeatedTilesTooLarge{
    "Invalid input: Security limit exceeded: Too many pixels decoded for derived images (possible reference "
    "amplification)"};
const HeifRefusal kRepeatedTransform{
    "Invalid input: Unspecified: Multiple irot, imir, or clap properties associated with one item"};
const HeifRefusal kTooManyCodedPictures{
    "Invalid input: Unspecified: Image data was rejected because it contains more than 8 coded pictures in one "
    "decode."};

// ---- The steps of reading a layout ------------------------------------------------------------------

// The meta box's payload, found among the top-level boxes by their headers alone.
std::optional<std::string> read_meta_box(int fd, std::uint64_t file_size) {
    for (std::uint64_t at = 0; at + 8 <= file_size;) {
        const auto header = read_file_range(fd, at, std::min<std::uint64_t>(16, file_size - at));
        if (!header) return std::nullopt;
        Fields f(*header);
        const auto box = read_box_header(f, file_size - at);
        if (!box) return std::nullopt;
        if (box->type == "meta") {
            if (box->size - box->header > kMostMetaBytes) return std::nullopt;
            return read_file_range(fd, at + box->header, box->size - box->header);
        }
        at += box->size;
    }
    return std::nullopt;
}

// The primary image's items: itself for a picture in one piece, or its tiles in the order the grid
// places them (an item shown at several places is listed at each).
struct Picture {
    HeifLayout layout;
    std::vector<const Item*> tiles;
};

// The width and height an item's size box gives, whatever its other properties.
std::optional<std::pair<std::uint64_t, std::uint64_t>> size_box_of(const Meta& meta, const Item& item) {
    for (const std::uint32_t index : item.properties) {
        const Box& box = meta.properties[index - 1];
        if (box.type != "ispe") continue;
        Fields f(box.payload);
        f.take(4);
        const std::uint64_t width = f.u32(), height = f.u32();
        if (f.ok()) return std::pair{width, height};
    }
    return std::nullopt;
}

// A grid's rows, columns, width and height from its description.
struct GridDescription {
    int rows = 1;
    int columns = 1;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

std::optional<GridDescription> grid_description(int fd, const Meta& meta, const Item& grid, std::uint64_t file_size) {
    if (grid.type != "grid") return std::nullopt;
    const auto description = small_item_data(fd, meta, grid, file_size);
    if (!description) return std::nullopt;
    Fields f(*description);
    const std::uint32_t version = f.u8();
    const std::uint32_t flags = f.u8();
    GridDescription found;
    found.rows = int(f.u8()) + 1;
    found.columns = int(f.u8()) + 1;
    const std::size_t side_size = (flags & 1) ? 4 : 2;
    found.width = f.number(side_size);
    found.height = f.number(side_size);
    if (!f.ok() || !f.at_end() || version != 0) return std::nullopt;
    return found;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> grid_size(int fd, const Meta& meta, const Item& grid,
                                                                 std::uint64_t file_size) {
    const auto description = grid_description(fd, meta, grid, file_size);
    if (!description) return std::nullopt;
    return std::pair{description->width, description->height};
}

// The primary image's size and, for a grid, its rows, columns and tiles.
std::optional<Picture> read_picture(int fd, const Meta& meta, const Item& primary, const Properties& properties,
                                    std::uint64_t file_size) {
    Picture picture;
    HeifLayout& layout = picture.layout;
    if (primary.type == "hvc1") {
        if (!properties.size) return std::nullopt;
        layout.width = int(std::min(properties.size->first, kMostSide + 1));
        layout.height = int(std::min(properties.size->second, kMostSide + 1));
        picture.tiles.push_back(&primary);
        return picture;
    }
    const auto description = grid_description(fd, meta, primary, file_size);
    if (!description || description->width > kMostSide || description->height > kMostSide) return std::nullopt;
    layout.rows = description->rows;
    layout.columns = description->columns;
    layout.width = int(description->width);
    layout.height = int(description->height);
    const auto tiles = meta.tiles_of.find(meta.primary);
    if (tiles == meta.tiles_of.end() ||
        tiles->second.size() != std::size_t(layout.rows) * std::size_t(layout.columns))
        return std::nullopt;
    for (const std::uint32_t id : tiles->second) {
        const auto tile = meta.items.find(id);
        if (tile == meta.items.end() || tile->second.type != "hvc1") return std::nullopt;
        picture.tiles.push_back(&tile->second);
    }
    return picture;
}

// Each tile's size, coded data and configuration, which must be the same for all; the tiles must
// cover the picture, each showing some of it.
std::expected<bool, HeifRefusal> read_tiles(const Meta& meta, const Item& primary, const Properties& primary_properties,
                                            Picture& picture, std::uint64_t file_size) {
    HeifLayout& layout = picture.layout;
    if (layout.width <= 0 || layout.height <= 0 || layout.width > int(kMostSide) || layout.height > int(kMostSide))
        return false;
    std::string_view configuration;
    for (const Item* tile : picture.tiles) {
        const auto properties = tile == &primary ? primary_properties : properties_of(meta, *tile);
        if (!properties || !properties->hvcc || !properties->size) return false;
        if (tile != &primary) {
            // A tile of its own turned or mirrored is not a tile of the plain form, nor are tiles
            // described in different colours.
            if (!properties->transforms.empty()) return false;
            if (tile != picture.tiles.front() && properties->colour != layout.tile_colour) return false;
            layout.tile_colour = properties->colour;
        }
        if (picture.tiles.size() == 1) {
            layout.tile_width = layout.width;
            layout.tile_height = layout.height;
        } else if (layout.tile_width == 0) {
            layout.tile_width = int(std::min(properties->size->first, kMostSide));
            layout.tile_height = int(std::min(properties->size->second, kMostSide));
        }
        if (properties->size->first != std::uint32_t(layout.tile_width) ||
            properties->size->second != std::uint32_t(layout.tile_height))
            return false;
        if (configuration.empty()) configuration = properties->hvcc->payload;
        else if (properties->hvcc->payload != configuration) return false;
        auto extents = extents_of(*tile, file_size);
        if (!extents) return false;
        layout.tiles.push_back(std::move(*extents));
    }
    if (layout.tile_width <= 0 || layout.tile_height <= 0 ||
        std::int64_t(layout.tile_width) * layout.columns < layout.width ||
        std::int64_t(layout.tile_height) * layout.rows < layout.height ||
        std::int64_t(layout.tile_width) * (layout.columns - 1) >= layout.width ||
        std::int64_t(layout.tile_height) * (layout.rows - 1) >= layout.height)
        return false;
    auto coding = configuration_of(configuration);
    if (!coding) return false;
    const auto [coded_width, coded_height] = coding->coded_size;
    const auto tile_width = std::uint64_t(layout.tile_width), tile_height = std::uint64_t(layout.tile_height);
    if (layout.is_grid()) {
        // The decoder makes pictures of the coded size: one larger than its place would cost more
        // than the picture shows, and one smaller leaves some of its place to be filled as libheif
        // fills it (libheif decodes either whole). Writers pad an odd side to the chroma's sampling
        // or the smallest coding block, no further.
        if (coded_width < tile_width || coded_height < tile_height || coded_width >= tile_width + kMostPadding ||
            coded_height >= tile_height + kMostPadding)
            return false;
    }
    // libheif decodes a grid to its description's size and a picture in one piece to its coded
    // size, then turns it, whatever the size box says; but libvips, which shows the photo in the
    // window (and makes the thumbnails of smaller ones), refuses a picture that decodes to another
    // size than libheif gives for it from the size box. Such a file is refused alike everywhere,
    // before anything is decoded, rather than shown in one view and refused in the other.
    if (primary_properties.size) {
        std::pair<std::uint64_t, std::uint64_t> decoded{layout.is_grid() ? std::uint64_t(layout.width) : coded_width,
                                                        layout.is_grid() ? std::uint64_t(layout.height) : coded_height};
        std::pair<std::uint64_t, std::uint64_t> boxed = *primary_properties.size;
        bool turned = false;
        for (const HeifTransform& transform : layout.transforms)
            if (transform.kind == HeifTransform::Kind::Rotate && (transform.amount & 1)) turned = !turned;
        if (turned) std::swap(decoded.first, decoded.second);
        if (primary_properties.size_turned) std::swap(boxed.first, boxed.second);
        if (decoded != boxed)
            return std::unexpected(HeifRefusal{"its size box gives it as " + std::to_string(boxed.first) + "x" +
                                                   std::to_string(boxed.second) + " but it decodes to " +
                                                   std::to_string(decoded.first) + "x" + std::to_string(decoded.second),
                                               false});
    }
    layout.parameter_sets = std::move(coding->parameter_sets);
    layout.nal_length_size = coding->nal_length_size;
    return true;
}

// What libheif refuses of a grid while it decodes the tiles: tiles shown at several places beyond
// its allowance of decode operations or of pixels. libheif counts as it goes, place by place, and
// allows twice what the places so far would take with each tile item decoded once: a grid of
// distinct tiles is never refused, one tile shown everywhere soon is. libheif counts a tile's
// pixels by its size box, whatever its coded picture holds.
std::optional<HeifRefusal> grid_refusal(const Picture& picture) {
    const HeifLayout& layout = picture.layout;
    if (!layout.is_grid()) return std::nullopt;
    // libheif refuses at the tile that passes a limit, so the first limit passed gives the reason.
    const std::uint64_t grid = std::uint64_t(layout.width) * std::uint64_t(layout.height);
    const std::uint64_t tile = std::uint64_t(layout.tile_width) * std::uint64_t(layout.tile_height);
    std::uint64_t decodes = 1, pixels = grid;
    std::uint64_t distinct_decodes = 1, distinct_pixels = grid;
    std::set<const Item*> seen;
    for (const Item* item : picture.tiles) {
        ++decodes;
        pixels += tile;
        if (seen.insert(item).second) {
            ++distinct_decodes;
            distinct_pixels += tile;
        }
        if (decodes > std::max(kLibheifFreeDecodes, 2 * distinct_decodes)) return kTooManyDecodes;
        if (pixels > std::max(kLibheifFreePixels, 2 * distinct_pixels)) return kRepeatedTilesTooLarge;
    }
    return std::nullopt;
}

// An item's data read front to back through a window, across its extents.
class ItemReader {
public:
    ItemReader(int fd, const std::vector<FileExtent>& extents) : fd_(fd), extents_(extents) {
        for (const FileExtent& extent : extents) size_ += extent.length;
    }

    std::uint64_t size() const { return size_; }

    // `count` bytes (at most a window's) from `position` of the data; nothing when they cannot be read.
    std::optional<std::string_view> at(std::uint64_t position, std::size_t count) {
        if (position > size_ || count > size_ - position || count > kWindow) return std::nullopt;
        if (position < window_start_ || position + count > window_start_ + window_.size()) {
            window_.clear();
            window_start_ = position;
            std::uint64_t extent_start = 0;
            for (const FileExtent& extent : extents_) {
                const std::uint64_t extent_end = extent_start + extent.length;
                const std::uint64_t from = std::max(position, extent_start);
                const std::uint64_t to = std::min(extent_end, position + kWindow);
                if (from < to) {
                    const auto bytes = read_file_range(fd_, extent.offset + (from - extent_start), to - from);
                    if (!bytes) return std::nullopt;
                    window_ += *bytes;
                }
                extent_start = extent_end;
            }
            if (window_.size() < count) return std::nullopt;
        }
        return std::string_view(window_).substr(std::size_t(position - window_start_), count);
    }

private:
    static constexpr std::size_t kWindow = std::size_t{64} << 10;
    int fd_;
    const std::vector<FileExtent>& extents_;
    std::uint64_t size_ = 0;
    std::uint64_t window_start_ = 0;
    std::string window_;
};

// What an item's coded data (NAL units after their sizes) holds: how many coded pictures, as
// libheif counts them (each slice that begins one), and where the first picture's units end. Data
// it cannot follow is left for the decode to find damaged.
struct PicturesInData {
    int count = 0;
    std::uint64_t first_end = 0;
    // Parameter sets among the first picture's units, which would take the place of the
    // configuration's.
    bool sets_of_its_own = false;
};

PicturesInData coded_pictures(int fd, const std::vector<FileExtent>& extents, int nal_length_size) {
    ItemReader data(fd, extents);
    PicturesInData found;
    found.first_end = data.size();
    const std::size_t length_size = std::size_t(nal_length_size);
    for (std::uint64_t at = 0; at < data.size();) {
        const auto size_field = data.at(at, length_size);
        if (!size_field) break;
        Fields f(*size_field);
        const std::uint64_t length = f.number(length_size);
        if (length > data.size() - at - length_size) break;
        if (length >= 3) {
            const auto header = data.at(at + length_size, 3);
            if (!header) break;
            const int type = (std::uint8_t((*header)[0]) >> 1) & 0x3F;
            const bool first_slice = (std::uint8_t((*header)[2]) & 0x80) != 0;
            if (type < kVideoParameterSet && first_slice && ++found.count == 2) found.first_end = at;
            if (found.count < 2 && type >= kVideoParameterSet && type <= kPictureParameterSet)
                found.sets_of_its_own = true;
            if (found.count > kLibheifMostCodedPictures) break;
        }
        at += length_size + length;
    }
    return found;
}

// The first `length` bytes of the data that lies in `extents`.
std::vector<FileExtent> cut_to(std::vector<FileExtent> extents, std::uint64_t length) {
    std::vector<FileExtent> cut;
    for (FileExtent& extent : extents) {
        if (length == 0) break;
        extent.length = std::min(extent.length, length);
        length -= extent.length;
        cut.push_back(extent);
    }
    return cut;
}

// Refuses tiles holding more coded pictures than libheif decodes at once. A tile holding several
// shows its first, the one libheif shows: each tile is cut to that picture's data, so that the
// decoder neither reads nor decodes the others. False when a tile brings parameter sets of its own,
// whose pictures the configuration does not describe.
std::expected<bool, HeifRefusal> keep_first_pictures(int fd, HeifLayout& layout) {
    std::map<std::vector<std::uint64_t>, std::vector<FileExtent>> first_pictures;
    for (auto& extents : layout.tiles) {
        // A tile shown at several places is read once.
        std::vector<std::uint64_t> where;
        for (const FileExtent& extent : extents) where.insert(where.end(), {extent.offset, extent.length});
        auto known = first_pictures.find(where);
        if (known == first_pictures.end()) {
            const PicturesInData pictures = coded_pictures(fd, extents, layout.nal_length_size);
            if (pictures.count > kLibheifMostCodedPictures) return std::unexpected(kTooManyCodedPictures);
            if (pictures.sets_of_its_own) return false;
            known = first_pictures.emplace(std::move(where), cut_to(extents, pictures.first_end)).first;
        }
        extents = known->second;
    }
    return true;
}

// The pixels of the pictures an item's HEVC configuration codes; 0 when it has none to read.
std::uint64_t coded_pixels_of(const Meta& meta, const Item& item) {
    if (item.type != "hvc1") return 0;
    for (const std::uint32_t index : item.properties) {
        const Box& box = meta.properties[index - 1];
        if (box.type != "hvcC") continue;
        const auto coding = configuration_of(box.payload);
        return coding ? coding->coded_size.first * coding->coded_size.second : 0;
    }
    return 0;
}

}  // namespace

CodedPictures coded_pictures_of(int fd, std::uint64_t file_size) {
    CodedPictures found;
    const auto meta_bytes = read_meta_box(fd, file_size);
    if (!meta_bytes) return found;
    const auto meta = read_meta(*meta_bytes);
    if (!meta) return found;
    const auto primary = meta->items.find(meta->primary);
    if (primary == meta->items.end()) return found;
    found.picture_pixels = coded_pixels_of(*meta, primary->second);
    if (const auto tiles = meta->tiles_of.find(meta->primary); tiles != meta->tiles_of.end()) {
        found.places = tiles->second.size();
        for (const std::uint32_t id : std::set<std::uint32_t>(tiles->second.begin(), tiles->second.end()))
            if (const auto tile = meta->items.find(id); tile != meta->items.end())
                found.tile_pixels = std::max(found.tile_pixels, coded_pixels_of(*meta, tile->second));
    }
    return found;
}

std::expected<std::optional<HeifLayout>, HeifRefusal> read_heif_layout(int fd, std::uint64_t file_size) {
    const auto meta_bytes = read_meta_box(fd, file_size);
    if (!meta_bytes) return std::nullopt;
    const auto meta = read_meta(*meta_bytes);
    if (!meta) return std::nullopt;
    const auto primary = meta->items.find(meta->primary);
    if (primary == meta->items.end()) return std::nullopt;
    // libheif, given the bound, refuses as it reads the header any image whose size box passes it.
    for (const auto& [id, item] : meta->items)
        if (const auto size = size_box_of(*meta, item); size && (size->first > kLibheifSideLimit || size->second > kLibheifSideLimit))
            return std::unexpected(too_large(size->first, size->second));
    const auto properties = properties_of(*meta, primary->second);
    if (properties && properties->repeats_a_transform) return std::unexpected(kRepeatedTransform);
    // A grid of any form, this one's or libheif's to decode whole, is bounded by its side.
    if (const auto side = grid_size(fd, *meta, primary->second, file_size);
        side && (side->first >= kLibheifSideLimit || side->second >= kLibheifSideLimit))
        return std::unexpected(too_large(side->first, side->second));
    if (!properties) return std::nullopt;
    auto picture = read_picture(fd, *meta, primary->second, *properties, file_size);
    if (!picture) return std::nullopt;
    picture->layout.transforms = properties->transforms;
    auto tiles = read_tiles(*meta, primary->second, *properties, *picture, file_size);
    if (!tiles) return std::unexpected(std::move(tiles.error()));
    if (!*tiles) return std::nullopt;
    if (auto refusal = grid_refusal(*picture)) return std::unexpected(std::move(*refusal));
    const auto kept = keep_first_pictures(fd, picture->layout);
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) return std::nullopt;
    return std::move(picture->layout);
}

}  // namespace tamrel
