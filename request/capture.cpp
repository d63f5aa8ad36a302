// Request capture file: saves the whole request (environment strings, content
// length, every form entry with its upload bytes) as a flat sequence of
// little-endian 32-bit words and length-prefixed strings, and loads one back
// in place of the current request.
#include "request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "alloc.h"
#include "entry_store.h"
#include "environment_fields.h"
#include "scope_exit.h"
#include "spool_file.h"
#include "unique_fd.h"
#include "unique_file.h"

namespace {

constexpr char kVersion[] = "CGIC2.0";
constexpr size_t kVersionLength = sizeof kVersion - 1;
constexpr size_t kPieceBytes = 1024;

// ---- writing ----------------------------------------------------------------

// Writes word least significant byte first, whatever the host's byte order.
bool write_word(FILE* capture, int32_t word) {
    auto bits = static_cast<uint32_t>(word);
    const unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits >> 16),
                                    static_cast<unsigned char>(bits >> 24)};
    return std::fwrite(bytes, 1, sizeof bytes, capture) == sizeof bytes;
}

// Writes the length of text up to its first NUL as a word, then those bytes.
// Returns 1 when everything was written, else 0.
int capture_write_string(FILE* capture, const char* text) {
    size_t length = text == nullptr ? 0 : std::strlen(text);
    if (length > INT32_MAX || !write_word(capture, static_cast<int32_t>(length))) return 0;
    if (length == 0) return 1;
    return std::fwrite(text, 1, length, capture) == length ? 1 : 0;
}

// Copies upload from its start to its end into capture in pieces. False when
// a piece is written short, or when reading upload fails before its end: the
// reader expects exactly the upload's bytes, so a short copy would corrupt
// everything after it.
bool write_upload_data(FILE* capture, FILE* upload) {
    unsigned char piece[kPieceBytes];
    for (;;) {
        size_t got = std::fread(piece, 1, sizeof piece, upload);
        if (got == 0) return std::ferror(upload) == 0;
        if (std::fwrite(piece, 1, got, capture) != got) return false;
    }
}

bool write_entry(FILE* capture, const FormEntry& entry) {
    if (!capture_write_string(capture, entry.name) || !capture_write_string(capture, entry.value) ||
        !capture_write_string(capture, entry.fileName) || !capture_write_string(capture, entry.contentType) ||
        !write_word(capture, entry.valueLength)) {
        return false;
    }
    quadcam::UniqueFile upload;
    if (entry.tempFileName != nullptr && entry.tempFileName[0] != '\0') {
        upload = quadcam::UniqueFile::open(entry.tempFileName, "rb");
    }
    // An upload whose file is gone is saved as a plain entry.
    if (!upload.valid()) return write_word(capture, 0);
    return write_word(capture, 1) && write_upload_data(capture, upload.get());
}

bool write_request(FILE* capture) {
    if (!capture_write_string(capture, kVersion)) return false;
    for (const EnvStringField& item : kEnvStringFields) {
        if (!capture_write_string(capture, requestEnv.*item.field)) return false;
    }
    if (!write_word(capture, requestEnv.contentLength)) return false;
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next) {
        if (!write_entry(capture, *entry)) return false;
    }
    return true;
}

// Opens path as "wb" does, but a new file is readable by its owner only: it
// holds the request's cookies and uploads, which are no one else's business.
quadcam::UniqueFile create_capture_file(const char* path) {
    return quadcam::UniqueFile::adopt(
        quadcam::UniqueFd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), "wb");
}

// ---- reading ----------------------------------------------------------------

// The open capture file and, for a regular file, the number of bytes it
// still holds: no length word may make the reader allocate or expect more
// than that. A pipe (or any other stream) tells no length: it is read to
// its end, and a text of it grows only as its bytes arrive.
struct CaptureInput {
    FILE* file;
    bool sized;
    long long left;

    // Whether count more bytes may be asked for: within what a regular file
    // holds, or anything from a stream of unknown length.
    bool may_hold(long long count) const { return !sized || count <= left; }
};

CaptureInput open_input(FILE* file) {
    struct stat info {};
    off_t position = ::ftello(file);
    if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || position < 0) return {file, false, 0};
    return {file, true, std::max<long long>(0, static_cast<long long>(info.st_size) - position)};
}

bool read_bytes(CaptureInput& input, void* buffer, size_t count) {
    size_t got = std::fread(buffer, 1, count, input.file);
    input.left -= static_cast<long long>(got);
    return got == count;
}

bool read_word(CaptureInput& input, int32_t* word) {
    unsigned char bytes[4];
    if (!read_bytes(input, bytes, sizeof bytes)) return false;
    uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                    uint32_t{bytes[3]} << 24;
    *word = static_cast<int32_t>(bits);
    return true;
}

enum class StringRead { kDone, kCut, kNoMemory };

// A text of a stream of unknown length starts in a block of this size and
// doubles as its bytes arrive, so a length word beyond what follows costs at
// most this and twice the bytes that did arrive. A shorter text is
// allocated whole, as from a regular file.
constexpr size_t kFirstGrowthBytes = 64 * 1024;

bool grows(const CaptureInput& input, size_t count) { return !input.sized && count > kFirstGrowthBytes; }

// Reads count bytes into a new req_malloc block that grows as they arrive,
// then terminates it and hands it to *text. kCut when the stream ends first,
// kNoMemory when a block cannot be had; nothing stays allocated then.
StringRead read_growing(CaptureInput& input, size_t count, char** text) {
    size_t room = kFirstGrowthBytes;
    auto* block = static_cast<char*>(req_malloc(room + 1));
    if (block == nullptr) return StringRead::kNoMemory;
    size_t got = 0;
    for (;;) {
        if (!read_bytes(input, block + got, room - got)) {
            req_free(block);
            return StringRead::kCut;
        }
        got = room;
        if (got == count) break;
        room = std::min(count, room * 2);
        auto* grown = static_cast<char*>(req_realloc(block, room + 1));
        if (grown == nullptr) {
            req_free(block);
            return StringRead::kNoMemory;
        }
        block = grown;
    }
    block[count] = '\0';
    *text = block;
    return StringRead::kDone;
}

// Reads a length word and that many bytes into a new terminated allocation
// handed to *field (and the length to *length when given). kCut when the word
// is missing, negative or larger than the rest of the file, or the bytes run
// short; kNoMemory when the allocation fails. *field is untouched then.
StringRead read_string(CaptureInput& input, char** field, size_t* length = nullptr) {
    int32_t count = 0;
    if (!read_word(input, &count) || count < 0 || !input.may_hold(count)) return StringRead::kCut;
    auto size = static_cast<size_t>(count);
    if (grows(input, size)) {
        const StringRead read = read_growing(input, size, field);
        if (read == StringRead::kDone && length != nullptr) *length = size;
        return read;
    }
    auto* text = static_cast<char*>(req_malloc(size + 1));
    if (text == nullptr) return StringRead::kNoMemory;
    if (!read_bytes(input, text, size)) {
        req_free(text);
        return StringRead::kCut;
    }
    text[size] = '\0';
    *field = text;
    if (length != nullptr) *length = size;
    return StringRead::kDone;
}

// Reads one string into a new allocation handed to *field. Returns 1 on
// success; 0 when the length word cannot be read or is out of the file's
// bounds, the allocation fails, or fewer bytes follow (*field untouched).
int capture_read_string(CaptureInput& input, char** field) {
    return read_string(input, field) == StringRead::kDone ? 1 : 0;
}

// A failed read leaves no environment behind: the copies it made are freed
// and every string field holds "", so that nothing half-loaded stays.
void drop_environment(int copied) {
    for (int i = 0; i < copied; ++i) req_free(requestEnv.*kEnvStringFields[i].field);
    for (const EnvStringField& item : kEnvStringFields) requestEnv.*item.field = reqEmptyText;
    requestEnv.contentLength = 0;
}

// Reads a length word and that many bytes into a new terminated piece of the
// entries' store handed to *field (an empty text is the shared ""). kCut when
// the word is missing, negative or larger than the rest of the file, or the
// bytes run short; kNoMemory when no memory can be had. *field is untouched
// then, and what was taken from the store goes with the record's rollback.
StringRead read_entry_text(CaptureInput& input, char** field) {
    int32_t count = 0;
    if (!read_word(input, &count) || count < 0 || !input.may_hold(count)) return StringRead::kCut;
    auto size = static_cast<size_t>(count);
    if (size == 0) {
        *field = reqEmptyText;
        return StringRead::kDone;
    }
    if (grows(input, size)) {
        // The grown block joins the store whole, to be freed with it.
        char* text = nullptr;
        const StringRead read = read_growing(input, size, &text);
        if (read != StringRead::kDone) return read;
        if (!req_store_adopt(text)) {
            req_free(text);
            return StringRead::kNoMemory;
        }
        *field = text;
        return StringRead::kDone;
    }
    auto* text = static_cast<char*>(req_store_allocate(size + 1));
    if (text == nullptr) return StringRead::kNoMemory;
    if (!read_bytes(input, text, size)) return StringRead::kCut;
    text[size] = '\0';
    *field = text;
    return StringRead::kDone;
}

// Copies length bytes of upload data into upload, then closes it. False when
// the capture file ends early or a piece cannot be written whole.
bool copy_upload_data(CaptureInput& input, quadcam::UniqueFile& upload, int32_t length) {
    unsigned char piece[kPieceBytes];
    auto remaining = static_cast<size_t>(length);
    bool copied = true;
    while (copied && remaining > 0) {
        size_t got = std::fread(piece, 1, std::min(remaining, sizeof piece), input.file);
        input.left -= static_cast<long long>(got);
        copied = got > 0 && std::fwrite(piece, 1, got, upload.get()) == got;
        remaining -= got;
    }
    // The buffered tail reaches the disk only now, and may not fit.
    bool closed = upload.close();
    return copied && closed;
}

CaptureResult restore_upload(CaptureInput& input, FormEntry* entry) {
    // The data is exactly valueLength bytes; a length the file cannot hold
    // is a cut file, found before any temporary file is made. From a stream
    // of unknown length it shows only as the data runs short.
    if (entry->valueLength < 0 || !input.may_hold(entry->valueLength)) return CAPTURE_IO;
    // Written through the new file's own descriptor: new and empty, it is
    // never truncated, which on ext4 would make the close write the whole
    // file back to disk and wait for it.
    quadcam::TempFile file = req_spool_file();
    if (!file.valid()) return CAPTURE_IO;
    quadcam::UniqueFile upload = quadcam::UniqueFile::adopt(file.take_fd(), "r+b");
    if (!upload.valid() || !copy_upload_data(input, upload, entry->valueLength)) return CAPTURE_IO;
    auto* copy = static_cast<char*>(req_store_allocate(kTempPathBytes));
    if (copy == nullptr) return CAPTURE_NO_MEMORY;
    std::memcpy(copy, file.path(), kTempPathBytes);
    entry->tempFileName = copy;
    file.keep();
    return CAPTURE_OK;
}

// Fills entry from the file. *ended becomes true when no further entry
// starts (the name cannot be read: the end of the file, or a name cut short).
CaptureResult read_entry(CaptureInput& input, FormEntry* entry, bool* ended) {
    switch (read_entry_text(input, &entry->name)) {
        case StringRead::kCut: *ended = true; return CAPTURE_OK;
        // Running out of memory is no end of the entries: the rest would be lost unseen.
        case StringRead::kNoMemory: return CAPTURE_NO_MEMORY;
        case StringRead::kDone: break;
    }
    int32_t dataFlag = 0;
    auto text = [&input](char** field) { return read_entry_text(input, field) == StringRead::kDone; };
    if (!text(&entry->value) || !text(&entry->fileName) || !text(&entry->contentType) ||
        !read_word(input, &entry->valueLength) || !read_word(input, &dataFlag)) {
        return CAPTURE_NO_MEMORY;
    }
    if (dataFlag != 0) return restore_upload(input, entry);
    entry->tempFileName = reqEmptyText;
    return CAPTURE_OK;
}

// Reads entries to the end of the file, linking each complete one at the
// tail of the list. On failure the unfinished record goes back to the
// entries' store; the linked ones stay for the release step.
CaptureResult read_entries(CaptureInput& input) {
    FormEntry** tail = &requestEnv.entries;
    for (;;) {
        auto rollback = req_store_rollback_guard();
        void* piece = req_store_allocate(sizeof(FormEntry));
        if (piece == nullptr) return CAPTURE_NO_MEMORY;
        auto* entry = new (piece) FormEntry{};
        bool ended = false;
        CaptureResult result = read_entry(input, entry, &ended);
        if (ended || result != CAPTURE_OK) return result;
        rollback.dismiss();
        *tail = entry;
        tail = &entry->next;
    }
}

// Reads the environment strings and the content length over requestEnv.
// *copied counts the fields that now hold the reader's allocations.
bool read_environment(CaptureInput& input, int* copied) {
    for (const EnvStringField& item : kEnvStringFields) {
        if (!capture_read_string(input, &(requestEnv.*item.field))) return false;
        ++*copied;
    }
    return read_word(input, &requestEnv.contentLength);
}

// Everything after the version check; the caller closes the file.
CaptureResult read_request(CaptureInput& input) {
    int copied = 0;
    CaptureResult result = CAPTURE_IO;
    if (read_environment(input, &copied)) result = read_entries(input);
    if (result == CAPTURE_OK) {
        requestEnv.restored = true;
        return CAPTURE_OK;
    }
    req_free_resources();
    drop_environment(copied);
    return result;
}

}  // namespace

CaptureResult req_capture_write(const char* path) {
    quadcam::UniqueFile capture = create_capture_file(path);
    if (!capture.valid()) return CAPTURE_IO;
    // A file cut short would be read back as a different request.
    quadcam::ScopeExit removeUnfinished([path] { ::unlink(path); });
    bool written = write_request(capture.get());
    // Buffered bytes reach the file only on close, so a full disk may show only there.
    if (!capture.close()) written = false;
    if (!written) return CAPTURE_IO;
    removeUnfinished.dismiss();
    return CAPTURE_OK;
}

CaptureResult req_capture_read(const char* path) {
    req_free_resources();
    quadcam::UniqueFile file = quadcam::UniqueFile::open(path, "rb");
    if (!file.valid()) return CAPTURE_IO;
    CaptureInput input = open_input(file.get());
    char* version = nullptr;
    size_t versionLength = 0;
    CaptureResult result = CAPTURE_IO;
    if (read_string(input, &version, &versionLength) == StringRead::kDone) {
        bool known = versionLength == kVersionLength && std::memcmp(version, kVersion, kVersionLength) == 0;
        req_free(version);
        result = known ? read_request(input) : CAPTURE_WRONG_VERSION;
    }
    return result;
}
