// The life of one CGI request: capture, decode, run the endpoint, release.
#include "request.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "decoders.h"
#include "entry_store.h"
#include "environment_fields.h"
#include "name_index.h"

namespace {

constexpr size_t kBodyPieceBytes = 1024 * 1024;

// Reads the declared URL-encoded body in one read and decodes it where it
// lies: the body joins the entries' store, and the names and values are
// decoded over their own bytes, so the body is held once, whatever its last
// value. A negative length cannot be a body: it is refused like a body that
// ends early, rather than read as a huge (or negative) byte count.
ParseResult decode_urlencoded_body() {
    int32_t length = requestEnv.contentLength;
    if (length == 0) return PARSE_OK;
    if (length < 0) return PARSE_IO;
    const auto bytes = static_cast<size_t>(length);
    auto* body = static_cast<char*>(req_malloc(bytes));
    if (body == nullptr) return PARSE_NO_MEMORY;
    // Read in pieces, each made resident just before it is filled: a client
    // that declares more than it sends must not make the process hold memory
    // for bytes that never come.
    size_t got = 0;
    while (got < bytes) {
        const size_t piece = std::min(bytes - got, kBodyPieceBytes);
        req_prefault(body + got, piece);
        const size_t read = std::fread(body + got, 1, piece, requestEnv.input);
        got += read;
        if (read < piece) break;
    }
    if (got != bytes) {
        req_free(body);
        return PARSE_IO;
    }
    // A value that runs to the end of the body has no byte of its own for its
    // terminator: the block grows by that byte, which a large block has in
    // its last page already, so nothing moves. Where even that cannot be
    // had, this one value is decoded into the store instead.
    bool spareByte = false;
    if (body[bytes - 1] != '&') {
        if (auto* grown = static_cast<char*>(req_realloc(body, bytes + 1))) {
            body = grown;
            spareByte = true;
        }
    }
    if (!req_store_adopt(body)) {
        req_free(body);
        return PARSE_NO_MEMORY;
    }
    return req_parse_urlencoded_body(body, length, spareByte);
}

// The multipart scan searches and copies the bytes the input stream holds in
// its buffer; a pipe's default buffer of one page would cost a read, and a
// wake-up of the web server, every 4 KiB of an upload.
constexpr size_t kMultipartInputBufferBytes = 64 * 1024;
char multipartInputBuffer[kMultipartInputBufferBytes];

// Gives standard input the larger buffer before anything has read from it;
// an input stream set up by someone else keeps its own buffering.
void buffer_multipart_input() {
    if (requestEnv.input == stdin) {
        std::setvbuf(stdin, multipartInputBuffer, _IOFBF, sizeof multipartInputBuffer);
    }
}

// Frees a field a capture reader allocated and points it at "".
void release_field(char*& field) {
    if (field != reqEmptyText && field != requestEnv.contentTypeBuffer) req_free(field);
    field = reqEmptyText;
}

}  // namespace

ParseResult req_decode_form_input() {
    if (req_equal_nocase(requestEnv.requestMethod, "post")) {
        if (req_equal_nocase(requestEnv.contentType, "application/x-www-form-urlencoded")) {
            return decode_urlencoded_body();
        }
        if (req_equal_nocase(requestEnv.contentType, "multipart/form-data")) {
            buffer_multipart_input();
            return req_parse_multipart();
        }
        return PARSE_OK;
    }
    if (req_equal_nocase(requestEnv.requestMethod, "get")) {
        // The kernel caps each environment string at 128 KiB, so the length fits.
        requestEnv.contentLength = static_cast<int32_t>(std::strlen(requestEnv.queryString));
        return req_parse_urlencoded(requestEnv.queryString, requestEnv.contentLength);
    }
    return PARSE_OK;
}

int req_run(int argc, char** argv, RequestEndpoint endpoint) {
    req_fill_hex_table();
    req_capture_environment();
    if (req_decode_form_input() != PARSE_OK) {
        req_free_resources();
        return -1;
    }
    int result = endpoint(argc, argv);
    req_free_resources();
    return result;
}

void req_free_resources() {
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next) {
        if (entry->tempFileName != nullptr && entry->tempFileName[0] != '\0') ::unlink(entry->tempFileName);
    }
    requestEnv.entries = nullptr;
    req_store_release();
    req_cookie_index_release();
    if (requestEnv.restored) {
        for (const EnvStringField& item : kEnvStringFields) release_field(requestEnv.*item.field);
    }
    requestEnv.restored = false;
}
