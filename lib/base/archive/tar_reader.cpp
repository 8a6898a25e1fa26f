#include "lib/base/archive/tar_reader.h"

#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "lib/base/archive/tar_header.h"
#include "lib/base/core/errors.h"
#include "lib/base/file/unsafe_path.h"
#include "lib/base/stream/chunker_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

// Long names and pax records are held in memory; real ones are a few hundred bytes, and a hostile
// size must not become an allocation of gigabytes.
constexpr std::int64_t kMaxExtensionSize = 1 << 20;

constexpr char kPosixMagic[] = "ustar";  // with its terminator: six bytes

// What a pax extended header says about the entry after it.
struct PaxRecords {
    std::string path;
    std::int64_t size = -1;
    // Sparse files keep a map of holes in their data; handed out as plain data they would be wrong.
    bool sparse = false;
};

std::string_view FieldText(const char* field, std::size_t size) {
    const void* end = std::memchr(field, '\0', size);
    return {field, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : size};
}

bool ParseDecimal(std::string_view text, std::int64_t* value) {
    if (text.empty()) {
        return false;
    }
    std::int64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || __builtin_mul_overflow(result, 10, &result) ||
            __builtin_add_overflow(result, c - '0', &result)) {
            return false;
        }
    }
    *value = result;
    return true;
}

// Records of the form "<length> <key>=<value>\n", the length counting the whole record.
bool ParsePaxRecords(std::string_view records, PaxRecords* pax) {
    while (!records.empty()) {
        const std::size_t space = records.find(' ');
        std::int64_t length;
        if (space == std::string_view::npos || !ParseDecimal(records.substr(0, space), &length) ||
            length <= static_cast<std::int64_t>(space) + 1 ||
            length > static_cast<std::int64_t>(records.size()) ||
            records[static_cast<std::size_t>(length) - 1] != '\n') {
            return false;
        }
        const std::string_view body = records.substr(space + 1, static_cast<std::size_t>(length) - space - 2);
        records.remove_prefix(static_cast<std::size_t>(length));
        const std::size_t equals = body.find('=');
        if (equals == std::string_view::npos) {
            return false;
        }
        const std::string_view key = body.substr(0, equals);
        const std::string_view value = body.substr(equals + 1);
        if (key == "path") {
            pax->path.assign(value);
        } else if (key == "size") {
            // An empty value takes the header's size back.
            if (value.empty()) {
                pax->size = -1;
            } else if (!ParseDecimal(value, &pax->size)) {
                return false;
            }
        } else if (key.starts_with("GNU.sparse.")) {
            pax->sparse = true;
        }
    }
    return true;
}

// A member name is written below the directory it is unpacked into, so it must be relative and
// must not climb out of it. It is judged as the tail of such a path: the directory part holds no
// "..", so the name alone decides.
bool IsSafeMemberName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    return !IsUnsafePath(("/unpacked/" + name).c_str());
}

}  // namespace

TarReader::TarReader(Stream* archive) {
    archive_.Assign(AddStreamRef(archive));
}

TarReader::~TarReader() = default;

void TarReader::Release() {
    archive_.Assign(nullptr);
}

Stream* TarReader::First(char* header, bool* isDirectory) {
    state_ = State::kWalking;
    offset_ = 0;
    return Next(header, isDirectory);
}

Stream* TarReader::Next(char* header, bool* isDirectory) {
    if (header != nullptr) {
        std::memset(header, 0, kTarBlockSize);
    }
    if (isDirectory != nullptr) {
        *isDirectory = false;
    }
    switch (state_) {
        case State::kEnded:
            return End();
        case State::kFailed:
            name_.clear();
            SetLastError(failure_);
            return nullptr;
        case State::kWalking:
            break;
    }
    if (!archive_) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    return Walk(header, isDirectory);
}

Stream* TarReader::Fail(std::uint32_t error) {
    state_ = State::kFailed;
    failure_ = error;
    name_.clear();
    SetLastError(error);
    return nullptr;
}

Stream* TarReader::End() {
    state_ = State::kEnded;
    name_.clear();
    return nullptr;
}

TarReader::Block TarReader::ReadHeaderBlock(char* block) {
    const std::int64_t landed = archive_->Seek(offset_, kSeekBegin);
    if (landed != offset_) {
        if (landed >= 0) {
            SetLastError(HE_BADFILE);
        }
        return Block::kFailed;
    }
    const std::int32_t got = archive_->ReadFully(block, kTarBlockSize);
    if (got != kTarBlockSize) {
        const bool ended = archive_->ReadState() == kStreamEnd;
        if (got == 0 && ended) {
            return Block::kEnd;
        }
        // A header cut short is a truncated archive; a failed read keeps the stream's cause.
        if (ended) {
            SetLastError(HE_BADFILE);
        }
        return Block::kFailed;
    }
    offset_ += kTarBlockSize;
    return block[kTarNameOffset] == '\0' && block[kTarSizeOffset] == '\0' ? Block::kEnd : Block::kHeader;
}

bool TarReader::ReadExtension(std::int64_t size, std::string* data) {
    if (size > kMaxExtensionSize) {
        SetLastError(HE_BADFILE);
        return false;
    }
    data->assign(static_cast<std::size_t>(size), '\0');
    const auto length = static_cast<std::int32_t>(size);
    if (archive_->ReadFully(data->data(), length) != length) {
        if (archive_->ReadState() == kStreamEnd) {
            SetLastError(HE_BADFILE);
        }
        return false;
    }
    offset_ += TarPaddedSize(size);
    return true;
}

bool TarReader::SkipData(std::int64_t size) {
    if (size > std::numeric_limits<std::int64_t>::max() - (kTarBlockSize - 1) - offset_) {
        SetLastError(HE_BADFILE);
        return false;
    }
    offset_ += TarPaddedSize(size);
    return true;
}

Stream* TarReader::Walk(char* header, bool* isDirectory) {
    char block[kTarBlockSize];
    const std::span<const char, kTarBlockSize> fields(block, kTarBlockSize);
    std::string longName;
    bool haveLongName = false;
    PaxRecords pax;
    // An extension entry describes the entry after it; the end of the archive may not follow one.
    bool extended = false;
    for (;;) {
        switch (ReadHeaderBlock(block)) {
            case Block::kFailed:
                return Fail(GetLastError());
            case Block::kEnd:
                return extended ? Fail(HE_BADFILE) : End();
            case Block::kHeader:
                break;
        }
        if (!TarChecksumMatches(fields)) {
            return Fail(HE_CRC);
        }
        std::int64_t size;
        if (!ParseTarNumber(fields.subspan(kTarSizeOffset, kTarSizeSize), &size)) {
            return Fail(HE_BADFILE);
        }
        const char type = block[kTarTypeOffset];
        if (type == kTarTypeLongName || type == kTarTypeLongLinkName || type == kTarTypePaxHeader) {
            // A long name of no bytes names nothing; a pax header may hold no records.
            if (size < 1 && type != kTarTypePaxHeader) {
                return Fail(HE_BADFILE);
            }
            std::string data;
            if (!ReadExtension(size, &data)) {
                return Fail(GetLastError());
            }
            if (type == kTarTypeLongName) {
                longName.assign(FieldText(data.data(), data.size()));
                haveLongName = true;
            } else if (type == kTarTypePaxHeader && !ParsePaxRecords(data, &pax)) {
                return Fail(HE_BADFILE);
            }
            extended = true;
            continue;
        }
        if (type == kTarTypePaxGlobal || type == kTarTypeVolumeLabel) {
            if (!SkipData(size)) {
                return Fail(GetLastError());
            }
            continue;
        }
        const bool regular = type == kTarTypeFile || type == kTarTypeOldFile || type == kTarTypeContiguous;
        // Links could point the files after them anywhere; devices, fifos, sparse and continued
        // entries are nothing a plain file or directory can stand for.
        if ((!regular && type != kTarTypeDirectory) || pax.sparse) {
            return Fail(HE_BADFILE);
        }
        if (!pax.path.empty()) {
            name_ = pax.path;
        } else if (haveLongName) {
            name_ = longName;
        } else {
            name_.assign(FieldText(block + kTarNameOffset, kTarNameSize));
            const std::string_view prefix = FieldText(block + kTarPrefixOffset, kTarPrefixSize);
            if (std::memcmp(block + kTarMagicOffset, kPosixMagic, sizeof kPosixMagic) == 0 &&
                !prefix.empty()) {
                name_.insert(0, std::string(prefix) + "/");
            }
        }
        if (!IsSafeMemberName(name_)) {
            return Fail(HE_BADFILE);
        }
        if (pax.size >= 0) {
            size = pax.size;
        }
        const std::int64_t start = offset_;
        if (!SkipData(size)) {
            return Fail(GetLastError());
        }
        // Data past the archive's end would be handed out short, as if it were whole.
        const std::int64_t archiveSize = archive_->Size();
        if (archiveSize >= 0 && start + size > archiveSize) {
            return Fail(HE_BADFILE);
        }
        if (header != nullptr) {
            std::memcpy(header, block, kTarBlockSize);
        }
        const bool directory =
            type == kTarTypeDirectory || (type != kTarTypeContiguous && name_.back() == '/');
        if (directory) {
            if (isDirectory != nullptr) {
                *isDirectory = true;
            }
            return nullptr;
        }
        return new ChunkerStream(archive_.Get(), start, size);
    }
}

}  // namespace sorvan
