#pragma once
// quadcam CGI request layer: the captured CGI environment, the decoded form
// entries, and every req_* operation a CGI program built on the layer uses.
//
// Ownership: the layer owns everything reachable from requestEnv and frees it
// in req_free_resources(). Strings and arrays handed out by queries are new
// allocations owned by the caller. Raw pointer parameters are borrowed for the
// duration of the call. No function throws.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- result codes ---------------------------------------------------------

enum ParseResult : int32_t {
    PARSE_OK = 0,
    PARSE_NO_MEMORY = 1,
    PARSE_IO = 2,
};

enum FormResult : int32_t {
    FORM_OK = 0,
    FORM_TRUNCATED = 1,
    FORM_NOT_NUMERIC = 2,
    FORM_EMPTY = 3,
    FORM_NOT_FOUND = 4,
    FORM_OUT_OF_RANGE = 5,
    FORM_NO_SUCH_CHOICE = 6,
    FORM_NO_MEMORY = 7,
    FORM_NO_FILE_NAME = 8,
    FORM_NO_CONTENT_TYPE = 9,
    FORM_NOT_A_FILE = 10,
    FORM_NULL_HANDLE = 11,
    FORM_IO = 12,
    FORM_EOF = 13,
};

enum CaptureResult : int32_t {
    CAPTURE_IO = 0,
    CAPTURE_NO_MEMORY = 1,
    CAPTURE_OK = 2,
    CAPTURE_WRONG_VERSION = 3,
};

// ---- records --------------------------------------------------------------

// One form field. Every string is always present ("" where it does not
// apply), owned by the request layer and valid until req_free_resources();
// the list keeps input order.
struct FormEntry {
    char* name;
    char* value;
    int32_t valueLength;
    char* fileName;
    char* contentType;
    char* tempFileName;
    FormEntry* next;
};

constexpr int kContentTypeBytes = 1024;

// The captured CGI environment. While restored is false the string fields
// point into the process environment (or at a shared ""), and contentType into
// contentTypeBuffer; after req_capture_read every string field is an owned
// allocation that req_free_resources frees. The cookie readers index a long
// httpCookie at their first lookup: the text it points to must stay as it is
// until req_free_resources (pointing httpCookie at other text is fine, but
// text that goes away needs the release step first, since new text could
// take its place).
struct RequestEnv {
    char* serverSoftware;
    char* serverName;
    char* gatewayInterface;
    char* serverProtocol;
    char* serverPort;
    char* requestMethod;
    char* pathInfo;
    char* pathTranslated;
    char* scriptName;
    char* queryString;
    char* remoteHost;
    char* remoteAddr;
    char* authType;
    char* remoteUser;
    char* remoteIdent;
    char* contentType;
    char contentTypeBuffer[kContentTypeBytes];
    char* multipartBoundary;  // into contentTypeBuffer, or ""
    int32_t contentLength;
    char* httpAccept;
    char* httpUserAgent;
    char* httpReferer;
    char* httpCookie;
    FILE* input;
    FILE* output;
    FormEntry* entries;
    bool restored;
};

// The one request of this process.
extern RequestEnv requestEnv;

// Byte value to hexadecimal digit value; 0 for every byte that is not one.
extern int req_hex_digit[256];

// ---- process entry and environment (entry.cpp, environment.cpp) -----------

// Signature of the program's endpoint, called with the process's own
// arguments once the request is decoded; its result is the exit status.
typedef int (*RequestEndpoint)(int argc, char** argv);

// The whole life of a CGI process: fills the digit table, captures the
// environment, decodes form input, calls endpoint, releases everything.
// Returns the endpoint's result, or -1 when form input cannot be decoded
// (nothing is written to the client then).
int req_run(int argc, char** argv, RequestEndpoint endpoint);

// Fills req_hex_digit.
void req_fill_hex_table();

// Captures the CGI variables, standard input and output into requestEnv
// (entries empty, restored false).
void req_capture_environment();

// Decodes the form input of the captured request by method and content type.
// Returns PARSE_OK, or the failing code (the caller releases everything):
// PARSE_IO also when a URL-encoded body ends before contentLength bytes, or
// when contentLength is negative (nothing is read then).
ParseResult req_decode_form_input();

// Release step: frees every entry (deleting its temporary file), the strings
// of a restored request, and clears entries and restored.
void req_free_resources();

// 1 when a and b have the same length and equal characters, letters compared
// without regard to case; else 0.
int req_equal_nocase(const char* a, const char* b);

// 1 when string begins with prefix under the same comparison; else 0.
int req_begins_nocase(const char* string, const char* prefix);

// ---- decoders (urlencoded.cpp, multipart.cpp) -----------------------------

// Decodes length bytes of application/x-www-form-urlencoded data into entries
// appended to requestEnv.entries. PARSE_OK or PARSE_NO_MEMORY (the list then
// holds the complete records of the earlier pairs).
ParseResult req_parse_urlencoded(const char* data, int32_t length);

// Decodes the multipart/form-data body on requestEnv.input.
ParseResult req_parse_multipart();

// ---- body stream and boundary scan (body_stream.cpp) ----------------------

constexpr int kPutbackRingBytes = 1024;

// The multipart parser's view of the body: bounded by contentLength, with a
// putback ring. Zero-fill before use.
struct BodyStream {
    unsigned char ring[kPutbackRingBytes];
    int readPos;
    int writePos;
    int consumed;
};

// Reads up to n bytes; returns the count delivered, or -1 when n > 0, the ring
// is empty and the declared length is used up.
int req_body_read(BodyStream* stream, unsigned char* buffer, int n);

// Makes the n bytes the next ones to be read, ahead of the ring.
void req_body_putback(BodyStream* stream, const unsigned char* bytes, int n);

// Moves the body's bytes up to the next boundary into file (when given), a new
// memory buffer (when outBuffer is given), or nowhere, then deals with the two
// bytes after the boundary. first: the pattern lacks its leading CR LF.
ParseResult req_read_to_boundary(BodyStream* stream, FILE* file, char** outBuffer, int* outLength,
                                 bool first);

constexpr int kTempPathBytes = 16;

// Creates an empty, closed, mode 0600 file from "/tmp/cgicXXXXXX" and writes
// its path into path (at least kTempPathBytes). PARSE_OK or PARSE_IO.
int req_make_temp_file(char* path);

// ---- form queries (queries.cpp) -------------------------------------------

// A read stream on an upload's temporary file, owned by the caller.
struct UploadHandle {
    FILE* stream;
};

FormResult req_form_string(const char* name, char* buffer, int32_t capacity);
FormResult req_form_string_no_newlines(const char* name, char* buffer, int32_t capacity);
FormResult req_form_string_space_needed(const char* name, int32_t* out);
FormResult req_form_string_all(const char* name, char*** out);
FormResult req_form_entry_names(char*** out);
void req_string_array_free(char** array);
FormResult req_form_integer(const char* name, int32_t* out, int32_t defaultValue);
FormResult req_form_integer_bounded(const char* name, int32_t* out, int32_t lower, int32_t upper,
                                    int32_t defaultValue);
FormResult req_form_double(const char* name, double* out, double defaultValue);
FormResult req_form_double_bounded(const char* name, double* out, double lower, double upper,
                                   double defaultValue);
FormResult req_form_single_choice(const char* name, const char* const* choices, int32_t count,
                                  int32_t* out, int32_t defaultIndex);
FormResult req_form_single_choice_alt(const char* name, const char* const* choices, int32_t count,
                                      int32_t* out, int32_t defaultIndex);
FormResult req_form_multiple_choice(const char* name, const char* const* choices, int32_t count,
                                    int32_t* marks, int32_t* invalidCount);
FormResult req_form_multiple_choice_alt(const char* name, const char* const* choices,
                                        int32_t count, int32_t* marks, int32_t* invalidCount);
FormResult req_form_has_name(const char* name);
FormResult req_form_file_name(const char* name, char* buffer, int32_t capacity);
FormResult req_form_file_content_type(const char* name, char* buffer, int32_t capacity);
FormResult req_form_file_size(const char* name, int32_t* out);
FormResult req_form_file_open(const char* name, UploadHandle** out);
FormResult req_form_file_read(UploadHandle* handle, char* buffer, int32_t size, int32_t* count);
FormResult req_form_file_close(UploadHandle* handle);

// ---- cookies, headers, escaping (response.cpp, cookies.cpp) ---------------

FormResult req_cookie_string(const char* name, char* buffer, int32_t limit);
FormResult req_cookie_integer(const char* name, int32_t* out, int32_t defaultValue);
FormResult req_cookie_names(char*** out);

// Header writers: return the byte count written, or a negative value when the
// write failed or an argument holds CR or LF (then nothing is written).
int req_set_cookie_integer(const char* name, int32_t value, int32_t secondsToLive, const char* path,
                           const char* domain);
int req_set_cookie_string(const char* name, const char* value, int32_t secondsToLive,
                          const char* path, const char* domain);
int req_write_location(const char* location);
int req_write_status(int code, const char* reason);
int req_write_content_type(const char* contentType);

FormResult req_html_escape_bytes(const char* data, size_t length);
FormResult req_html_escape(const char* text);
FormResult req_attr_escape_bytes(const char* data, size_t length);
FormResult req_attr_escape(const char* text);

// ---- request capture file (capture.cpp) -----------------------------------

CaptureResult req_capture_write(const char* path);
CaptureResult req_capture_read(const char* path);
