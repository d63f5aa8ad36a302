#pragma once
/// @file request.h
/// @brief quadcam CGI request layer: the captured CGI environment, the decoded
/// form entries, and every req_* operation a CGI program built on the layer
/// uses.
///
/// A CGI program includes this header, links libquadcam_request.a and makes
/// its `main` return req_run(argc, argv, endpoint). Inside the endpoint the
/// decoded request is read with the form queries and cookie readers, and the
/// response is written with the header and escaping writers.
///
/// Ownership: the layer owns everything reachable from requestEnv and frees it
/// in req_free_resources(). Strings and arrays handed out by queries are new
/// allocations owned by the caller. Raw pointer parameters are borrowed for the
/// duration of the call and must not be null unless a function says so. No
/// function throws. The layer keeps process-wide state and is not reentrant:
/// one call at a time, from one thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- result codes ---------------------------------------------------------

/// Result of the decoders and the boundary scan.
enum ParseResult : int32_t {
    PARSE_OK = 0,         ///< decoded
    PARSE_NO_MEMORY = 1,  ///< an allocation failed
    PARSE_IO = 2,         ///< the input ended early, or a file could not be made or written
};

/// Result of the form queries, the cookie readers and the escaping writers.
enum FormResult : int32_t {
    FORM_OK = 0,               ///< success
    FORM_TRUNCATED = 1,        ///< the text did not fit: the buffer holds a cut, terminated copy
    FORM_NOT_NUMERIC = 2,      ///< the value does not begin like a number: the default is delivered
    FORM_EMPTY = 3,            ///< the entry exists but its value (or the delivered text) is empty
    FORM_NOT_FOUND = 4,        ///< no entry (or cookie) has the name
    FORM_OUT_OF_RANGE = 5,     ///< the number lies outside the bounds: the nearer bound is delivered
    FORM_NO_SUCH_CHOICE = 6,   ///< the value equals none of the choices: the default index is delivered
    FORM_NO_MEMORY = 7,        ///< an allocation failed
    FORM_NO_FILE_NAME = 8,     ///< the entry has no client file name
    FORM_NO_CONTENT_TYPE = 9,  ///< the entry has no content type
    FORM_NOT_A_FILE = 10,      ///< the entry is not an upload (it has no temporary file)
    FORM_NULL_HANDLE = 11,     ///< the upload handle given is null
    FORM_IO = 12,              ///< an upload cannot be opened, or a write to the response failed
    FORM_EOF = 13,             ///< nothing more could be read from the upload
};

/// Result of the capture-file calls.
enum CaptureResult : int32_t {
    CAPTURE_IO = 0,             ///< the file cannot be opened, read, created or written
    CAPTURE_NO_MEMORY = 1,      ///< an allocation failed (or an entry is cut short after its name)
    CAPTURE_OK = 2,             ///< saved, or loaded
    CAPTURE_WRONG_VERSION = 3,  ///< the file is not a "CGIC2.0" capture file
};

// ---- records --------------------------------------------------------------

/// One form field. Every string is always present ("" where it does not
/// apply), owned by the request layer and valid until req_free_resources();
/// the list keeps input order.
struct FormEntry {
    char* name;  ///< the field's name, decoded
    /// The field's value, decoded and terminated. It may hold NUL bytes (read
    /// as a string, it ends at the first); "" for an upload, whose bytes are
    /// in its temporary file.
    char* value;
    /// A URL-encoded field: the decoded bytes of value before its first NUL.
    /// A multipart field: the bytes of its data, NULs included. An upload:
    /// the bytes in its temporary file.
    int32_t valueLength;
    char* fileName;      ///< the client's file name of an upload, as sent; "" for other fields
    char* contentType;   ///< the part's Content-Type of a multipart field, without parameters; else ""
    char* tempFileName;  ///< path of the upload's private temporary file; "" exactly when not an upload
    FormEntry* next;     ///< the next entry in input order, or null
};

/// Size of RequestEnv::contentTypeBuffer: CONTENT_TYPE keeps at most 1023
/// characters.
constexpr int kContentTypeBytes = 1024;

/// The captured CGI environment. Each string field holds its CGI variable
/// ("" when the variable is absent). While restored is false the string
/// fields point into the process environment (or at a shared ""), and
/// contentType into contentTypeBuffer; after req_capture_read every string
/// field is an owned allocation that req_free_resources frees. The cookie
/// readers index a long httpCookie at their first lookup: the text it points
/// to must stay as it is until req_free_resources (pointing httpCookie at
/// other text is fine, but text that goes away needs the release step first,
/// since new text could take its place).
struct RequestEnv {
    char* serverSoftware;    ///< SERVER_SOFTWARE
    char* serverName;        ///< SERVER_NAME
    char* gatewayInterface;  ///< GATEWAY_INTERFACE
    char* serverProtocol;    ///< SERVER_PROTOCOL
    char* serverPort;        ///< SERVER_PORT
    char* requestMethod;     ///< REQUEST_METHOD
    char* pathInfo;          ///< PATH_INFO
    char* pathTranslated;    ///< PATH_TRANSLATED
    char* scriptName;        ///< SCRIPT_NAME
    char* queryString;       ///< QUERY_STRING
    char* remoteHost;        ///< REMOTE_HOST
    char* remoteAddr;        ///< REMOTE_ADDR
    char* authType;          ///< AUTH_TYPE
    char* remoteUser;        ///< REMOTE_USER
    char* remoteIdent;       ///< REMOTE_IDENT
    /// CONTENT_TYPE cut to 1023 characters and at its first ';' (the media
    /// type without parameters).
    char* contentType;
    char contentTypeBuffer[kContentTypeBytes];  ///< where a captured contentType and its parameters lie
    /// The boundary parameter of CONTENT_TYPE, into contentTypeBuffer, or "":
    /// quotes kept, up to white space or the end.
    char* multipartBoundary;
    /// CONTENT_LENGTH as strtol reads base 10 in the C locale (0 when absent
    /// or not a number), saturated to the 32-bit range; for a GET request the
    /// length of queryString once the form input is decoded.
    int32_t contentLength;
    char* httpAccept;     ///< HTTP_ACCEPT
    char* httpUserAgent;  ///< HTTP_USER_AGENT
    char* httpReferer;    ///< HTTP_REFERER
    char* httpCookie;     ///< HTTP_COOKIE, read by the cookie readers
    FILE* input;          ///< the request body: standard input
    FILE* output;         ///< the response: standard output, written by the header and escaping writers
    FormEntry* entries;   ///< the decoded form entries in input order, or null
    bool restored;        ///< true after req_capture_read loaded the request from a capture file
};

/// The one request of this process.
extern RequestEnv requestEnv;

/// Byte value to hexadecimal digit value ('0'-'9' give 0-9, 'A'-'F' and
/// 'a'-'f' give 10-15); 0 for every byte that is not one, and for every byte
/// until req_fill_hex_table() has run.
extern int req_hex_digit[256];

// ---- process entry and environment ---------------------------------------

/// Signature of the program's endpoint, called with the process's own
/// arguments once the request is decoded; its result is the exit status.
typedef int (*RequestEndpoint)(int argc, char** argv);

/// The whole life of a CGI process: fills the digit table, captures the
/// environment, decodes form input, calls endpoint with argc and argv
/// unchanged, and releases everything (the uploads' temporary files
/// included).
/// @return the endpoint's result; -1 without calling the endpoint when the
/// form input cannot be decoded (req_decode_form_input() gave anything but
/// PARSE_OK). Nothing is written to the client then, and everything decoded
/// so far is released.
int req_run(int argc, char** argv, RequestEndpoint endpoint);

/// Fills req_hex_digit. The URL-encoded decoder reads the table: it must have
/// run before req_parse_urlencoded() (req_run does it).
void req_fill_hex_table();

/// Captures the CGI variables into requestEnv: each absent variable gives "",
/// CONTENT_TYPE is copied into contentTypeBuffer (cut to 1023 characters) and
/// split at its parameters, CONTENT_LENGTH converted. Standard input and
/// output become input and output; entries is empty and restored false. The
/// string fields point into the environment and are not owned.
void req_capture_environment();

/// Decodes the form input of the captured request by method and content type,
/// both compared without regard to case: a POST's
/// "application/x-www-form-urlencoded" or "multipart/form-data" body (other
/// content types decode nothing), or a GET's query string (contentLength then
/// becomes the query's length). Other methods decode nothing. Entries are
/// appended to requestEnv.entries in input order.
/// @retval PARSE_OK the entries are complete (none for an empty body or query)
/// @retval PARSE_NO_MEMORY an allocation failed
/// @retval PARSE_IO a URL-encoded body ended before contentLength bytes, or
///         contentLength is negative (nothing is read then), or
///         req_parse_multipart() gave PARSE_IO
/// On failure the entries decoded before it stay in the list for the
/// caller's release step.
ParseResult req_decode_form_input();

/// Release step: deletes the temporary file of every form entry and frees the
/// entries, then, for a request restored from a capture file, frees its
/// twenty strings and points each at "". Afterwards entries is null and
/// restored false; nothing else of requestEnv changes. Open UploadHandle
/// streams stay open (they are the caller's), and string arrays handed out
/// stay valid. Safe to call more than once.
void req_free_resources();

/// Compares a and b, letters (ASCII only, whatever the locale) without regard
/// to case.
/// @return 1 when a and b have the same length and equal characters; else 0.
int req_equal_nocase(const char* a, const char* b);

/// Tests whether string begins with prefix under the comparison of
/// req_equal_nocase().
/// @return 1 when it does (an empty prefix always matches); else 0.
int req_begins_nocase(const char* string, const char* prefix);

// ---- decoders ------------------------------------------------------------

/// Decodes length bytes at data (NUL bytes included) of
/// application/x-www-form-urlencoded text into entries appended to
/// requestEnv.entries in input order. Pairs are separated by '&'; only '='
/// ends a name, so a '&' before it is part of the name, and a trailing
/// segment without '=' makes no entry. '+' becomes a space and "%XX" the byte
/// XX; a non-digit counts as 0, an escape cut short by the end of the range
/// yields nothing, and decoded bytes are not decoded again ("%2541" gives
/// "%41"). A length of 0 or less decodes nothing. data is only read.
/// @retval PARSE_OK every pair has its entry
/// @retval PARSE_NO_MEMORY an allocation failed: the list holds the complete
///         entries of the earlier pairs, nothing of the failed pair stays
///         allocated
ParseResult req_parse_urlencoded(const char* data, int32_t length);

/// Decodes the multipart/form-data body on requestEnv.input, never reading
/// beyond contentLength bytes, with the boundary of multipartBoundary, and
/// appends one entry per part of disposition "form-data" to
/// requestEnv.entries (an upload, a part with a filename parameter, recorded
/// with a new temporary file holding its data). A part of another
/// disposition has no data of its own: the bytes behind its headers are read
/// as the next part's headers. Header lines end with CR LF, LF or a bare CR;
/// a line's name runs up to the first colon behind a non-empty name (a ':'
/// that starts a line belongs to the name), white space never enters it, and
/// neither a colon nor the white space after one enters the value.
/// @retval PARSE_OK the body was decoded up to its closing boundary or its
///         end; also, with no entries, for a contentLength of 0 and for a
///         body in which the first boundary never comes
/// @retval PARSE_IO the body ends inside a part, or an upload's temporary
///         file cannot be made or written
/// @retval PARSE_NO_MEMORY an allocation failed
/// On failure the entries appended before the failing part stay for the
/// release step, and nothing of that part remains (no memory, no temporary
/// file).
ParseResult req_parse_multipart();

// ---- body stream and boundary scan ---------------------------------------

/// Capacity of the putback ring of a BodyStream.
constexpr int kPutbackRingBytes = 1024;

/// The multipart parser's view of the body: requestEnv.input bounded by
/// requestEnv.contentLength, with a putback ring whose bytes come before the
/// input's. Zero-fill before use.
struct BodyStream {
    unsigned char ring[kPutbackRingBytes];  ///< bytes handed back, delivered again first
    int readPos;                            ///< next ring byte to deliver
    int writePos;                           ///< one past the last ring byte
    int consumed;  ///< body bytes delivered so far (bytes handed back no longer count)
};

/// Reads up to n body bytes into buffer, first from the putback ring, then
/// from requestEnv.input within the declared length.
/// @return the count delivered: n, or fewer (0 included) when the input ends
/// first; 0 for n <= 0; -1 when n > 0, the ring is empty and the declared
/// length is used up (nothing is delivered then).
int req_body_read(BodyStream* stream, unsigned char* buffer, int n);

/// Makes the n bytes at bytes the next ones to be read, in their order,
/// ahead of whatever the ring still holds; they count as not yet read. The
/// ring must have room: what it holds plus n stays below kPutbackRingBytes.
/// Nothing happens for n <= 0.
void req_body_putback(BodyStream* stream, const unsigned char* bytes, int n);

/// Moves the body's bytes up to the next "\r\n--" boundary ("--" boundary
/// when first is set: the pattern lacks its leading CR LF) into file when
/// given, else into a new memory buffer when outBuffer is given, else
/// nowhere; then reads the two bytes after the boundary and hands them back
/// when they start with '-' (the closing "--"). outBuffer and outLength may
/// be null; *outBuffer is set only when the memory buffer is used, or on
/// failure.
/// @retval PARSE_OK *outLength holds the bytes delivered (0 when discarded);
///         with the memory buffer, *outBuffer holds a new terminated buffer
///         of them, trimmed to size, that the caller frees with free()
/// @retval PARSE_IO the input ended before the boundary and the two bytes
///         behind it, a write to file failed, or the boundary is 1020
///         characters or longer
/// @retval PARSE_NO_MEMORY the memory buffer could not be had or grown
/// On failure *outLength is 0 and *outBuffer null; bytes already written
/// stay in file.
ParseResult req_read_to_boundary(BodyStream* stream, FILE* file, char** outBuffer, int* outLength,
                                 bool first);

/// Size of the path buffer of req_make_temp_file(), terminator included.
constexpr int kTempPathBytes = 16;

/// Creates an empty, closed file from "/tmp/cgicXXXXXX", readable and
/// writable by its owner only (mode 0600), and writes its path into path (at
/// least kTempPathBytes bytes). The caller deletes the file.
/// @retval PARSE_OK the file exists and path names it
/// @retval PARSE_IO the file cannot be created or given its mode; no file of
///         the call remains then
int req_make_temp_file(char* path);

// ---- form queries --------------------------------------------------------
//
// The queries only read the entry list. A name is compared byte for byte,
// case-sensitively; where several entries share it, the queries that deliver
// one value use the first in input order. A value is read as a string: bytes
// behind an embedded NUL are not seen. buffer and capacity are a buffer and
// its size in bytes, terminator included; a capacity of 0 writes nothing to
// the buffer, not even the terminator.

/// A read stream on an upload's temporary file, owned by the caller: opened
/// by req_form_file_open(), closed by req_form_file_close().
struct UploadHandle {
    FILE* stream;  ///< opened "rb" on the temporary file, at its start
};

/// Copies the first value of name into buffer with every run of CR and LF
/// bytes replaced by as many LFs as the run holds CRs or LFs, whichever is
/// more (CR LF, LF CR and a lone CR all become one LF), cut to capacity - 1
/// bytes and terminated.
/// @retval FORM_OK the whole normalised value
/// @retval FORM_TRUNCATED a cut, terminated copy (also with a capacity of 0
///         and a non-empty value: nothing written)
/// @retval FORM_EMPTY the value is empty: ""
/// @retval FORM_NOT_FOUND no entry of the name: ""
FormResult req_form_string(const char* name, char* buffer, int32_t capacity);

/// Copies the first value of name into buffer with every CR and LF byte
/// removed, cut and terminated as req_form_string() does.
/// @retval FORM_OK the whole value without line breaks
/// @retval FORM_TRUNCATED a cut, terminated copy (also with a capacity of 0:
///         nothing written)
/// @retval FORM_EMPTY the value is empty or holds nothing but CR and LF: ""
/// @retval FORM_NOT_FOUND no entry of the name: ""
FormResult req_form_string_no_newlines(const char* name, char* buffer, int32_t capacity);

/// Delivers in *out the buffer size that holds the first value of name whole,
/// for req_form_string() and req_form_string_no_newlines().
/// @retval FORM_OK *out is the value's length plus 1
/// @retval FORM_NOT_FOUND *out is 1
FormResult req_form_string_space_needed(const char* name, int32_t* out);

/// Delivers in *out a new string array (pointers to new strings, ended by a
/// null pointer) with every value of name in input order, line breaks
/// normalised as by req_form_string() and never cut. Release it with
/// req_string_array_free().
/// @retval FORM_OK the array of the values
/// @retval FORM_NOT_FOUND an empty array (a single null pointer)
/// @retval FORM_NO_MEMORY null; nothing of the call stays allocated
FormResult req_form_string_all(const char* name, char*** out);

/// Delivers in *out a new string array with each distinct entry name once, in
/// order of first appearance. Release it with req_string_array_free().
/// @retval FORM_OK the array of the names (an empty array without entries)
/// @retval FORM_NO_MEMORY null; nothing of the call stays allocated
FormResult req_form_entry_names(char*** out);

/// Frees every string of a string array up to its closing null, then the
/// array itself: one delivered by req_form_string_all(),
/// req_form_entry_names() or req_cookie_names(), never null.
void req_string_array_free(char** array);

/// Delivers in *out the first value of name read as a base-10 integer: it
/// must begin, after spaces, tabs, CRs and LFs, with a digit or a sign; it is
/// then read as strtol reads it in the C locale, whatever locale the program
/// set (digits up to the first other byte; a lone sign gives 0), saturated to
/// the 32-bit range.
/// @retval FORM_OK the number
/// @retval FORM_NOT_NUMERIC the value does not begin like a number: defaultValue
/// @retval FORM_EMPTY the value is empty: defaultValue
/// @retval FORM_NOT_FOUND no entry of the name: defaultValue
FormResult req_form_integer(const char* name, int32_t* out, int32_t defaultValue);

/// As req_form_integer(), then holds the number to [lower, upper], lower
/// tested first. The default is delivered unchecked.
/// @retval FORM_OK the number, within the bounds
/// @retval FORM_OUT_OF_RANGE the nearer bound (lower when the number is below
///         it, else upper)
/// @retval FORM_NOT_NUMERIC, FORM_EMPTY, FORM_NOT_FOUND defaultValue
FormResult req_form_integer_bounded(const char* name, int32_t* out, int32_t lower, int32_t upper,
                                    int32_t defaultValue);

/// Delivers in *out the first value of name read as a double: it must begin,
/// after spaces, tabs, CRs and LFs, with a digit, a sign or a point; it is
/// then read as strtod reads it in the C locale, whatever locale the program
/// set (so hexadecimal, infinity and NaN forms too; a lone sign or point
/// gives 0).
/// @retval FORM_OK the number
/// @retval FORM_NOT_NUMERIC the value does not begin like a number: defaultValue
/// @retval FORM_EMPTY the value is empty: defaultValue
/// @retval FORM_NOT_FOUND no entry of the name: defaultValue
FormResult req_form_double(const char* name, double* out, double defaultValue);

/// As req_form_double(), then holds the number to [lower, upper] like
/// req_form_integer_bounded(). A NaN is delivered unchanged with FORM_OK.
/// @retval FORM_OK the number, within the bounds (or a NaN)
/// @retval FORM_OUT_OF_RANGE the nearer bound
/// @retval FORM_NOT_NUMERIC, FORM_EMPTY, FORM_NOT_FOUND defaultValue
FormResult req_form_double_bounded(const char* name, double* out, double lower, double upper,
                                   double defaultValue);

/// Delivers in *out the index of the first of count choices equal (exactly,
/// case-sensitively) to the first value of name. Only the first entry of the
/// name is considered.
/// @retval FORM_OK the index
/// @retval FORM_NO_SUCH_CHOICE no choice is equal (or count is 0 or less): defaultIndex
/// @retval FORM_NOT_FOUND no entry of the name: defaultIndex
FormResult req_form_single_choice(const char* name, const char* const* choices, int32_t count,
                                  int32_t* out, int32_t defaultIndex);

/// The same operation as req_form_single_choice(), with the same results.
FormResult req_form_single_choice_alt(const char* name, const char* const* choices, int32_t count,
                                      int32_t* out, int32_t defaultIndex);

/// Sets marks[i] (count of them, when count > 0) to 1 for every choice that
/// some entry of name equals (a choice listed twice: its lowest index), 0 for
/// the others, and delivers in *invalidCount the number of entries of name
/// equal to no choice.
/// @retval FORM_OK at least one entry matched a choice
/// @retval FORM_NOT_FOUND none did (all marks 0; *invalidCount 0 when no
///         entry has the name)
FormResult req_form_multiple_choice(const char* name, const char* const* choices, int32_t count,
                                    int32_t* marks, int32_t* invalidCount);

/// The same operation as req_form_multiple_choice(), with the same results.
FormResult req_form_multiple_choice_alt(const char* name, const char* const* choices,
                                        int32_t count, int32_t* marks, int32_t* invalidCount);

/// Tells whether some entry is named name.
/// @retval FORM_OK there is one (whatever its value)
/// @retval FORM_NOT_FOUND there is none
FormResult req_form_has_name(const char* name);

/// Copies the client's file name of the first entry of name into buffer, cut
/// to capacity - 1 bytes and terminated.
/// @retval FORM_OK the whole file name
/// @retval FORM_TRUNCATED a cut, terminated copy (nothing with a capacity of 0)
/// @retval FORM_NO_FILE_NAME the entry has no file name: ""
/// @retval FORM_NOT_FOUND no entry of the name: ""
FormResult req_form_file_name(const char* name, char* buffer, int32_t capacity);

/// Copies the upload content type of the first entry of name into buffer like
/// req_form_file_name().
/// @retval FORM_OK the whole content type
/// @retval FORM_TRUNCATED a cut, terminated copy (nothing with a capacity of 0)
/// @retval FORM_NO_CONTENT_TYPE the entry has no content type: ""
/// @retval FORM_NOT_FOUND no entry of the name: ""
FormResult req_form_file_content_type(const char* name, char* buffer, int32_t capacity);

/// Delivers in *out (when out is not null; null only reports the result) the
/// byte count of the upload of the first entry of name.
/// @retval FORM_OK the upload's size
/// @retval FORM_NOT_A_FILE the entry is not an upload: 0
/// @retval FORM_NOT_FOUND no entry of the name: 0
FormResult req_form_file_size(const char* name, int32_t* out);

/// Delivers in *out a new handle reading the upload of the first entry of
/// name from its start; each call makes an independent handle. Close it with
/// req_form_file_close().
/// @retval FORM_OK the handle
/// @retval FORM_NOT_FOUND no entry of the name: null
/// @retval FORM_NOT_A_FILE the entry is not an upload: null
/// @retval FORM_NO_MEMORY the handle could not be allocated: null
/// @retval FORM_IO the temporary file cannot be opened: null
FormResult req_form_file_open(const char* name, UploadHandle** out);

/// Reads up to size bytes of the upload into buffer with one read and
/// delivers their count in *count.
/// @retval FORM_OK *count bytes (1 or more) are in buffer
/// @retval FORM_EOF nothing could be read (the end, a read error, or a size
///         of 0 or less): *count is left alone
/// @retval FORM_NULL_HANDLE handle is null: *count is left alone
FormResult req_form_file_read(UploadHandle* handle, char* buffer, int32_t size, int32_t* count);

/// Closes the handle's stream and frees the handle; the temporary file stays
/// until the release step.
/// @retval FORM_OK closed (the result of closing the stream is not looked at)
/// @retval FORM_NULL_HANDLE handle is null
FormResult req_form_file_close(UploadHandle* handle);

// ---- cookies, headers, escaping ------------------------------------------
//
// The cookie readers read requestEnv.httpCookie as name=value pairs separated
// by ';' and the white space after it. Names are compared byte for byte;
// nothing is trimmed, unquoted or decoded, and a value runs from the byte
// after its pair's first '=' to the next ';' or the end. The value readers
// take the header's very first byte as the start of the first pair, find the
// first pair of the name, and pass over a pair without '='.

/// Copies the value of cookie name into buffer (limit bytes, terminator
/// included), cut to limit - 1 bytes.
/// @retval FORM_OK the whole value
/// @retval FORM_TRUNCATED the first limit - 1 bytes (nothing written with a
///         limit of 0 or less)
/// @retval FORM_NOT_FOUND no pair of the name: "" (nothing written with a
///         limit of 0 or less)
FormResult req_cookie_string(const char* name, char* buffer, int32_t limit);

/// Delivers in *out the value of cookie name read as strtol reads base 10 in
/// the C locale, saturated to the 32-bit range: no digits (an empty value
/// included) give 0.
/// @retval FORM_OK the number
/// @retval FORM_NOT_FOUND no pair of the name: defaultValue
/// @retval FORM_TRUNCATED the value has more than 255 bytes: defaultValue
FormResult req_cookie_integer(const char* name, int32_t* out, int32_t defaultValue);

/// Delivers in *out a new string array of the cookie names in header order,
/// repeats included; white space is skipped before every pair, the first
/// included. A pair without '=' runs on into the next pair's name; a pair
/// beginning with '=' and a last stretch without '=' give no name. Release
/// it with req_string_array_free().
/// @retval FORM_OK the array (an empty one for an empty header)
/// @retval FORM_NO_MEMORY null; nothing of the call stays allocated
FormResult req_cookie_names(char*** out);

/// Writes a Set-Cookie line for name=value (the value in decimal) as
/// req_set_cookie_string() does.
/// @return the byte count written; negative as for req_set_cookie_string().
int req_set_cookie_integer(const char* name, int32_t value, int32_t secondsToLive, const char* path,
                           const char* domain);

/// Writes "Set-Cookie: name=value; domain=...; expires=<UTC date>; path=...",
/// CR LF, to requestEnv.output, the expiry secondsToLive from now (negative:
/// in the past), dated like "Sun, 05-Jan-2025 13:04:09 GMT". The texts are
/// written unchanged. Cookie lines go before the one closing header.
/// @return the byte count written; negative when the write failed, an
/// argument holds CR or LF (which would add lines to the header), or the
/// expiry is no date the system can tell. Nothing is written in the latter
/// two cases.
int req_set_cookie_string(const char* name, const char* value, int32_t secondsToLive,
                          const char* path, const char* domain);

/// Writes "Location: location" and the empty line that ends the header.
/// @return the byte count written; negative when the write failed or location
/// holds CR or LF (nothing is written then).
int req_write_location(const char* location);

/// Writes "Status: code reason" (code in decimal) and the empty line that
/// ends the header.
/// @return the byte count written; negative when the write failed or reason
/// holds CR or LF (nothing is written then).
int req_write_status(int code, const char* reason);

/// Writes "Content-type: contentType" and the empty line that ends the header.
/// @return the byte count written; negative when the write failed or
/// contentType holds CR or LF (nothing is written then).
int req_write_content_type(const char* contentType);

/// Writes length bytes of data to the response with '<', '>' and '&' as
/// "&lt;", "&gt;" and "&amp;", every other byte (NUL and the double quote
/// included) as it is.
/// @retval FORM_OK everything was written (a length of 0 writes nothing)
/// @retval FORM_IO a byte could not be written: what went before stays
///         written, and the output may end inside an entity
FormResult req_html_escape_bytes(const char* data, size_t length);

/// req_html_escape_bytes() for the bytes of text up to its terminator.
/// @retval FORM_OK everything was written
/// @retval FORM_IO a byte could not be written
FormResult req_html_escape(const char* text);

/// Writes length bytes of data to the response with the double quote as
/// "&#34;", every other byte ('<', '>' and '&' included) as it is: for text
/// inside a double-quoted attribute.
/// @retval FORM_OK everything was written (a length of 0 writes nothing)
/// @retval FORM_IO a byte could not be written: what went before stays written
FormResult req_attr_escape_bytes(const char* data, size_t length);

/// req_attr_escape_bytes() for the bytes of text up to its terminator.
/// @retval FORM_OK everything was written
/// @retval FORM_IO a byte could not be written
FormResult req_attr_escape(const char* text);

// ---- request capture file ------------------------------------------------

/// Saves the current request (the twenty environment strings, contentLength,
/// every entry with its upload's bytes) as a "CGIC2.0" capture file at path.
/// A new file is readable and writable by its owner only (mode 0600); a file
/// already there is replaced in place and keeps its mode. An upload whose
/// temporary file cannot be opened is saved as a plain entry, without its
/// bytes. Only reads requestEnv.
/// @retval CAPTURE_OK the file holds the request
/// @retval CAPTURE_IO the file cannot be opened for writing (whatever is at
///         path stays as it was), or cannot be written (the file is deleted)
CaptureResult req_capture_write(const char* path);

/// Discards the current request (the release step, whatever follows) and
/// loads the one saved in the capture file at path in its place: a regular
/// file, or a pipe or other stream read to its end. An entry name that
/// cannot be read (the end of the file, a negative length word, or one beyond
/// the file's end, a name cut short) ends the entries without a failure.
/// @retval CAPTURE_OK requestEnv's twenty strings and contentLength come from
///         the file, the entries are rebuilt with new temporary files for
///         uploads, restored is true; multipartBoundary, contentTypeBuffer,
///         input and output are untouched
/// @retval CAPTURE_IO the file cannot be opened; the version, an environment
///         string (no memory for one included), contentLength or upload data
///         cannot be read; a temporary file cannot be made or filled
/// @retval CAPTURE_WRONG_VERSION the file is not a "CGIC2.0" file: the
///         environment fields are as the release step left them
/// @retval CAPTURE_NO_MEMORY no memory for an entry (its record, texts or
///         temporary file's path), or an entry cut short after its name
/// On any result but CAPTURE_OK the entry list is empty, restored is false
/// and no temporary file of this read remains; after a failure past the
/// version check every environment string is "" and contentLength 0.
CaptureResult req_capture_read(const char* path);
