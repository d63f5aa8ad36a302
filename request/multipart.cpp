// multipart/form-data decoding (RFC 7578 over the multipart syntax of RFC
// 2046): the part loop, the header-line reader and the header-value
// decomposition. Bytes arrive through the bounded body stream and its
// boundary scan; uploads are spooled to private temporary files.
#include "request.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "alloc.h"
#include "body_scan.h"
#include "buffered_input.h"
#include "c_bytes.h"
#include "entry_store.h"
#include "spool_file.h"
#include "unique_file.h"

namespace {

constexpr int kTextBytes = 1024;
// Upload files are written in blocks of this size, at offsets that are
// multiples of it. Only one upload is open at a time, so they share one
// buffer, and its pages count only once an upload has used them.
constexpr size_t kUploadBufferBytes = 64 * 1024;
char uploadBuffer[kUploadBufferBytes];

// Whitespace and alphanumerics of the C locale, whatever the locale is.
using quadcam::is_alnum;
using quadcam::is_space;
using quadcam::skip_space;

// A terminated text of at most kTextBytes - 1 characters; what does not fit
// is dropped.
struct Text {
    char bytes[kTextBytes];
    int length;

    void clear() {
        length = 0;
        bytes[0] = '\0';
    }
    void append(char c) {
        if (length == kTextBytes - 1) return;
        bytes[length++] = c;
        bytes[length] = '\0';
    }
    // As n appends of the bytes at run.
    void append_run(const char* run, size_t n) {
        const size_t room = static_cast<size_t>(kTextBytes - 1 - length);
        if (n > room) n = room;
        std::memcpy(bytes + length, run, n);
        length += static_cast<int>(n);
        bytes[length] = '\0';
    }
    bool empty() const { return length == 0; }
};

// What the headers of one part said.
struct PartHeaders {
    Text disposition;
    Text fieldName;
    Text fileName;
    Text contentType;

    void clear() {
        disposition.clear();
        fieldName.clear();
        fileName.clear();
        contentType.clear();
    }
};

// An upload's temporary file: closed and deleted on destruction unless kept.
class UploadFile {
public:
    // Creates the file and a stream writing it; false when either fails.
    bool create() {
        file_ = req_spool_file();
        if (!file_.valid()) return false;
        // The stream takes the new file's own descriptor: the file is not
        // opened again, so nothing truncates it, which on ext4 would make its
        // close write all of it back to disk at once, for a large upload to
        // wait for.
        stream_ = quadcam::UniqueFile::adopt(file_.take_fd(), "r+b");
        if (!stream_.valid()) return false;
        // Uploads can be large: write them in big chunks, not disk blocks.
        std::setvbuf(stream_.get(), uploadBuffer, _IOFBF, sizeof uploadBuffer);
        return true;
    }

    // Closes the stream; false when its last bytes could not be written.
    bool close() { return stream_.close(); }

    // From now on the entry that records the path owns the file.
    void keep() { file_.keep(); }

    bool active() const { return file_.valid(); }
    FILE* stream() const { return stream_.get(); }
    const char* path() const { return file_.path(); }

private:
    // Declared first, so that the stream is closed before the file goes.
    quadcam::TempFile file_;
    quadcam::UniqueFile stream_;
};

// The header reader's bytes. While the putback ring is empty they come
// straight from the bytes the input stream holds in its buffer, a window at
// a time, and the body stream's count moves once per window; otherwise, and
// when the buffer is empty, they come through the body stream. Either way
// the bytes are those req_body_read would deliver, never past the declared
// length. sync() settles the count before anyone else reads the stream.
class HeaderBytes {
public:
    explicit HeaderBytes(BodyStream* stream) : stream_(stream) {}
    HeaderBytes(const HeaderBytes&) = delete;
    HeaderBytes& operator=(const HeaderBytes&) = delete;
    ~HeaderBytes() { sync(); }

    // The next byte, or -1 at the end of the input or of the declared length.
    int next() {
        if (at_ < end_) return *at_++;
        sync();
        if (open_window()) return *at_++;
        unsigned char c;
        return req_body_read(stream_, &c, 1) == 1 ? c : -1;
    }

    // Appends to text the bytes ahead, up to the first one for which stop
    // holds, as far as the window goes; the bytes after them are left for
    // next().
    template <typename Stop>
    void take_run(Text& text, Stop stop) {
        const unsigned char* p = at_;
        while (p < end_ && !stop(*p)) ++p;
        if (p == at_) return;
        text.append_run(reinterpret_cast<const char*>(at_), static_cast<size_t>(p - at_));
        at_ = p;
    }

    // Hands back c, the byte next() just gave.
    void unread(int c) {
        if (at_ > start_) {
            --at_;
            return;
        }
        auto byte = static_cast<unsigned char>(c);
        req_body_putback(stream_, &byte, 1);
    }

    // Marks the window's bytes given so far as read.
    void sync() {
        const auto taken = static_cast<size_t>(at_ - start_);
        if (taken == 0) return;
        req_body_take_window(stream_, taken);
        start_ = at_;
    }

private:
    bool open_window() {
        start_ = at_ = end_ = nullptr;
        BufferedBytes view = req_body_window(stream_);
        if (view.size == 0) return false;
        start_ = at_ = view.data;
        end_ = view.data + view.size;
        return true;
    }

    BodyStream* stream_;
    const unsigned char* start_ = nullptr;  // window bytes before this are counted
    const unsigned char* at_ = nullptr;
    const unsigned char* end_ = nullptr;
};

// Drops whitespace, line ends included, up to the next other byte.
void skip_body_space(HeaderBytes& bytes) {
    while (true) {
        int c = bytes.next();
        if (c < 0) return;
        if (!is_space(c)) {
            bytes.unread(c);
            return;
        }
    }
}

// Reads one header line (ended by CR LF, LF or a bare CR) into name and
// value, split at the first colon behind a non-empty name. Whitespace never
// enters the name, and neither a colon nor the whitespace after it enters
// the value. False when the input ran out before the line ended.
bool read_header_line(HeaderBytes& bytes, Text& name, Text& value) {
    name.clear();
    value.clear();
    bool sawColon = false;
    while (true) {
        // Ordinary bytes go a run at a time; the loop below sees only the
        // ones that matter: line ends, colons and, in the name, whitespace.
        if (sawColon) {
            bytes.take_run(value, [](unsigned char b) { return b == '\r' || b == '\n' || b == ':'; });
        } else {
            bytes.take_run(name, [](unsigned char b) { return b == ':' || is_space(b); });
        }
        int c = bytes.next();
        if (c < 0) return false;
        if (c == '\r') {
            int next = bytes.next();
            if (next >= 0 && next != '\n') bytes.unread(next);
            return true;
        }
        if (c == '\n') return true;
        if (c == ':' && !name.empty()) {
            sawColon = true;
            skip_body_space(bytes);
        } else if (sawColon) {
            value.append(static_cast<char>(c));
        } else if (!is_space(c)) {
            name.append(static_cast<char>(c));
        }
    }
}

// Takes a quoted or plain token from p into target (when given) and returns
// the position of the ';' that follows it, or of the end. Quotes know no
// escape character; what follows a closing quote up to the ';' is dropped.
const char* take_token(const char* p, Text* target) {
    if (target != nullptr) target->clear();
    bool quoted = *p == '"';
    if (quoted) ++p;
    const char stop = quoted ? '"' : ';';
    const char* token = p;
    while (*p != '\0' && *p != stop) ++p;
    if (target != nullptr) target->append_run(token, static_cast<size_t>(p - token));
    while (*p != '\0' && *p != ';') ++p;
    return p;
}

// Splits a header value into its main value and ";name=value" parameters.
// Only the parameters "name" and "filename" are kept, and only when their
// targets are given; a parameter without '=' ends the list.
void decompose_header_value(const char* value, Text& main, Text* fieldName, Text* fileName) {
    const char* p = take_token(skip_space(value), &main);
    Text parameter;
    while (*p == ';') {
        p = skip_space(p + 1);
        if (*p == '\0') return;
        parameter.clear();
        for (; is_alnum(static_cast<unsigned char>(*p)); ++p) parameter.append(*p);
        if (*p == '\0') return;
        p = skip_space(p);
        if (*p != '=') return;
        p = skip_space(p + 1);
        Text* target = nullptr;
        // A parameter name holds letters and digits only, so its length
        // decides before any comparison does.
        if (fieldName != nullptr && parameter.length == 4 && req_equal_nocase(parameter.bytes, "name")) {
            target = fieldName;
        }
        if (fileName != nullptr && parameter.length == 8 && req_equal_nocase(parameter.bytes, "filename")) {
            target = fileName;
        }
        p = take_token(p, target);
    }
}

// Reads header lines up to the first one without both a name and a value
// (normally the empty line before the data), keeping Content-Disposition and
// Content-Type; a later header of the same name wins.
void read_header_block(BodyStream* stream, PartHeaders& part) {
    HeaderBytes bytes(stream);
    Text name;
    Text value;
    while (read_header_line(bytes, name, value)) {
        if (name.empty() || value.empty()) return;
        if (req_equal_nocase(name.bytes, "Content-Disposition")) {
            part.fieldName.clear();
            part.fileName.clear();
            decompose_header_value(value.bytes, part.disposition, &part.fieldName, &part.fileName);
        } else if (req_equal_nocase(name.bytes, "Content-Type")) {
            decompose_header_value(value.bytes, part.contentType, nullptr, nullptr);
        }
    }
}

// A field value from this size on is handed to the entries' store in the
// buffer it was read into, not copied.
constexpr size_t kAdoptedValueBytes = 4096;

// The memory sink's buffer of a parse, freed when the parse ends.
struct PartValues {
    ScanBuffer buffer{nullptr, 0};
    PartValues() = default;
    PartValues(const PartValues&) = delete;
    PartValues& operator=(const PartValues&) = delete;
    ~PartValues() { req_free(buffer.data); }
};

// The value of an ordinary field for its record: a short one is copied from
// the parse's buffer; a long one takes the buffer itself into the store,
// trimmed to size (the next field then gets a new one). False when the store
// cannot keep track of the buffer.
bool field_value(PartValues& values, int valueLength, EntryTexts& texts) {
    const auto length = static_cast<size_t>(valueLength);
    texts.value = std::string_view(values.buffer.data, length);
    if (length < kAdoptedValueBytes) return true;
    char* data = values.buffer.data;
    if (length + 1 < values.buffer.capacity) {
        if (auto* trimmed = static_cast<char*>(req_realloc(data, length + 1))) {
            data = trimmed;
            values.buffer = ScanBuffer{data, length + 1};
        }
    }
    if (!req_store_adopt(data)) return false;
    values.buffer = ScanBuffer{nullptr, 0};
    texts.value = std::string_view(data, length);
    texts.valueInStore = true;
    return true;
}

// Builds the record of a part whose data has been read, in one piece of the
// entries' store, and closes the upload's file. Returns it complete, or null
// with *code set (PARSE_NO_MEMORY, or PARSE_IO when the upload's file could
// not be finished); nothing of the record stays in the store then.
FormEntry* build_entry(const PartHeaders& part, PartValues& values, int valueLength, UploadFile& upload,
                       ParseResult* code) {
    *code = PARSE_NO_MEMORY;
    auto rollback = req_store_rollback_guard();
    EntryTexts texts{};
    texts.name = std::string_view(part.fieldName.bytes, static_cast<size_t>(part.fieldName.length));
    texts.valueLength = valueLength;
    texts.fileName = std::string_view(part.fileName.bytes, static_cast<size_t>(part.fileName.length));
    texts.contentType = std::string_view(part.contentType.bytes, static_cast<size_t>(part.contentType.length));
    if (upload.active()) {
        texts.tempFileName = upload.path();
    } else if (!field_value(values, valueLength, texts)) {
        return nullptr;
    }
    FormEntry* entry = req_store_entry(texts);
    if (entry == nullptr) return nullptr;
    if (upload.active() && !upload.close()) {
        *code = PARSE_IO;
        return nullptr;
    }
    rollback.dismiss();
    return entry;
}

// Reads the data of a form-data part, up to and past its closing boundary,
// and appends its record at *tail. On failure nothing of the part remains:
// no memory, no temporary file.
ParseResult read_form_part(BodyStream* stream, const PartHeaders& part, PartValues& values, FormEntry**& tail) {
    UploadFile upload;
    if (!part.fileName.empty() && !upload.create()) return PARSE_IO;
    int dataLength = 0;
    ParseResult result = req_scan_to_boundary(stream, upload.stream(),
                                              upload.active() ? nullptr : &values.buffer, &dataLength, false);
    if (result != PARSE_OK) return result;
    FormEntry* entry = build_entry(part, values, dataLength, upload, &result);
    if (entry == nullptr) return result;
    upload.keep();
    *tail = entry;
    tail = &entry->next;
    return PARSE_OK;
}

}  // namespace

ParseResult req_parse_multipart() {
    if (requestEnv.contentLength == 0) return PARSE_OK;
    BodyStream stream{};
    ParseResult result = req_read_to_boundary(&stream, nullptr, nullptr, nullptr, true);
    if (result == PARSE_IO) return PARSE_OK;
    if (result != PARSE_OK) return result;

    FormEntry** tail = &requestEnv.entries;
    while (*tail != nullptr) tail = &(*tail)->next;
    PartHeaders part;
    PartValues values;
    while (true) {
        part.clear();
        unsigned char start[2];
        if (req_body_read(&stream, start, 2) != 2) return PARSE_OK;
        if (start[0] == '-' && start[1] == '-') return PARSE_OK;
        req_body_putback(&stream, start, 2);
        read_header_block(&stream, part);
        // A part of another disposition has no data of its own here: the
        // bytes behind its headers are read as the next part's headers.
        if (!req_equal_nocase(part.disposition.bytes, "form-data")) continue;
        result = read_form_part(&stream, part, values, tail);
        if (result != PARSE_OK) return result;
    }
}
