#include "zip_writer.h"

#include <limits>

#include <zlib.h>

namespace orvella {

namespace {

constexpr uint16_t kVersion20 = 20;           // version needed, and made by 2.0 on MS-DOS
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8Name = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr int kDeflateLevel = 5;

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool needsUtf8Flag(const std::string& name) {
    for (unsigned char c : name) {
        if (c >= 0x80) return true;
    }
    return false;
}

Result deflateRaw(std::string_view data, std::string& out) {
    z_stream zs{};
    if (deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return Error("zip: cannot start the compressor");
    }
    std::string buf(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = buf.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return Error("zip: compression failed");
    buf.resize(produced);
    out = std::move(buf);
    return std::nullopt;
}

}  // namespace

Result ZipWriter::add(const std::string& name, std::string_view data) {
    constexpr size_t kMax32 = std::numeric_limits<uint32_t>::max();
    if (name.size() > std::numeric_limits<uint16_t>::max()) return Error("zip: entry name too long: " + name);
    // The package is a few hundred kilobytes; ZIP64 records are never needed.
    if (data.size() >= kMax32 || out_.size() >= kMax32) return Error("zip: " + name + " is too large");

    std::string packed;
    if (Result e = deflateRaw(data, packed)) return e;
    if (packed.size() >= kMax32) return Error("zip: " + name + " is too large");

    Central c;
    c.name = name;
    c.flags = kFlagDataDescriptor | (needsUtf8Flag(name) ? kFlagUtf8Name : 0);
    c.crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    c.compressedSize = static_cast<uint32_t>(packed.size());
    c.size = static_cast<uint32_t>(data.size());
    c.offset = static_cast<uint32_t>(out_.size());

    // Local header: CRC and sizes are zero here and follow in the data descriptor.
    put32(out_, 0x04034b50);
    put16(out_, kVersion20);
    put16(out_, c.flags);
    put16(out_, kMethodDeflate);
    put16(out_, 0);  // time
    put16(out_, 0);  // date
    put32(out_, 0);
    put32(out_, 0);
    put32(out_, 0);
    put16(out_, static_cast<uint16_t>(name.size()));
    put16(out_, 0);  // no extra fields
    out_ += name;
    out_ += packed;

    put32(out_, 0x08074b50);
    put32(out_, c.crc);
    put32(out_, c.compressedSize);
    put32(out_, c.size);

    central_.push_back(std::move(c));
    return std::nullopt;
}

Result ZipWriter::finish() {
    if (central_.size() >= 0xFFFF) return Error("zip: too many entries");
    uint32_t start = static_cast<uint32_t>(out_.size());
    for (const Central& c : central_) {
        put32(out_, 0x02014b50);
        put16(out_, kVersion20);  // made by: MS-DOS, 2.0
        put16(out_, kVersion20);
        put16(out_, c.flags);
        put16(out_, kMethodDeflate);
        put16(out_, 0);
        put16(out_, 0);
        put32(out_, c.crc);
        put32(out_, c.compressedSize);
        put32(out_, c.size);
        put16(out_, static_cast<uint16_t>(c.name.size()));
        put16(out_, 0);  // extra
        put16(out_, 0);  // comment
        put16(out_, 0);  // disk
        put16(out_, 0);  // internal attributes
        put32(out_, 0);  // external attributes
        put32(out_, c.offset);
        out_ += c.name;
    }
    uint32_t size = static_cast<uint32_t>(out_.size()) - start;
    put32(out_, 0x06054b50);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, static_cast<uint16_t>(central_.size()));
    put16(out_, static_cast<uint16_t>(central_.size()));
    put32(out_, size);
    put32(out_, start);
    put16(out_, 0);  // no comment
    return std::nullopt;
}

Result writeZip(FileOps& files, const PackageTree& tree, const std::filesystem::path& path) {
    // Create (or truncate) first, so an unwritable temporary folder fails before any work.
    if (Result e = files.writeFile(path, {})) return e;
    std::string archive;
    ZipWriter zip(archive);
    Result walked = tree.walk([&](const std::string& entry, bool isDir) -> Result {
        if (isDir) return std::nullopt;
        std::string data;
        if (Result e = tree.read(entry, data)) return e;
        return zip.add(entry, data);
    });
    if (walked) {
        // What was packed so far stays behind, without a central directory.
        files.writeFile(path, archive);
        return walked;
    }
    if (Result e = zip.finish()) return e;
    return files.writeFile(path, archive);
}

}  // namespace orvella
