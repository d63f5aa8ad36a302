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
/// The header is C++ only (it includes `<cstddef>` and declares constexpr
/// constants and typed enumerations); a C program cannot include it.
///
/// Every name that begins with `req_` is reserved for the layer, and so are
/// the namespace `quadcam` and the names `reqEmptyText` and
/// `kEnvStringFields`: the library defines more such names than this header
/// declares (its own helpers and test hooks, with external linkage), so a
/// program must neither define such a name of its own nor call one this
/// header does not declare.
///
/// Ownership: the layer owns everything reachable from requestEnv and frees it
/// in req_free_resources(). Strings and arrays handed out by queries are new
/// allocations owned by the caller. Raw pointer parameters are borrowed for the
/// duration of the call and must not be null unless a function says so. No
/// function throws. The layer keeps process-wide state and is not reentrant:
/// one call at a time, from one thread.
///
/// The strings of requestEnv and of the form entries are read-only for the
/// program, and so is the entry list: every empty one of them may be the
/// same one "" shared by the whole layer (writing into it changes every
/// field that holds it), and a list of more than 16 entries is looked up
/// through an index of the names made at the first lookup, which renaming an
/// entry in place makes wrong.
///
/// Call order (req_run() keeps it): req_fill_hex_table(), then
/// req_capture_environment() once, then req_decode_form_input() before
/// anything reads standard input; then any queries, cookie readers, writers
/// and capture-file calls; last req_free_resources(). See @ref process.
///
/// Output: the header and escaping writers only hand bytes to
/// requestEnv.output and never flush it. The program flushes the stream and
/// checks fflush's result or ferror(): a write the stream's buffer took
/// counts as done, so a failure may show only then. See @ref response.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- result codes ---------------------------------------------------------

/// @defgroup results Result codes
/// @brief The small integer codes every operation of the layer returns;
/// each function tells which of them it gives and what each means there.
/// @{

/// Result of the decoders and the boundary scan.
enum ParseResult : int32_t {
    PARSE_OK = 0,         ///< decoded
    PARSE_NO_MEMORY = 1,  ///< an allocation failed
    /// the input ended early (for a URL-encoded body, also a negative
    /// contentLength), or a file could not be made or written
    PARSE_IO = 2,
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
    FORM_IO = 12,              ///< an upload cannot be opened, or the response's stream refused a byte
    FORM_EOF = 13,             ///< nothing more could be read from the upload
};

/// Result of the capture-file calls.
enum CaptureResult : int32_t {
    /// the file cannot be opened, read, created or written (no memory for
    /// its version or an environment string included)
    CAPTURE_IO = 0,
    CAPTURE_NO_MEMORY = 1,      ///< no memory for an entry, or an entry is cut short after its name
    CAPTURE_OK = 2,             ///< saved, or loaded
    CAPTURE_WRONG_VERSION = 3,  ///< the file's version string, read whole, is not "CGIC2.0"
};

/// @}

// ---- records --------------------------------------------------------------

/// @defgroup records Request records
/// @brief The one request of the process and its form entries.
///
/// Everything reachable from requestEnv belongs to the layer and is
/// read-only for the program (see each record for the exceptions): an empty
/// string may be the one "" the whole layer shares, and the entries' names
/// feed a cached index once the list is longer than 16 entries.
/// @{

/// One form field. Every string is always present ("" where it does not
/// apply), owned by the request layer, read-only, and valid until the release
/// step (req_free_resources(), which req_capture_read() runs too); the list
/// keeps input order. Texts taken from multipart headers are cut with their
/// header line, whose value keeps at most 1023 bytes (see
/// req_parse_multipart()).
struct FormEntry {
    /// The field's name: decoded URL-encoded text, or a multipart part's name
    /// parameter, taken like fileName.
    char* name;
    /// The field's value, decoded and terminated. It may hold NUL bytes (read
    /// as a string, it ends at the first); "" for an upload, whose bytes are
    /// in its temporary file.
    char* value;
    /// As decoded: for a URL-encoded field, the decoded bytes of value before
    /// its first NUL; for a multipart field, the bytes of its data, NULs
    /// included; for an upload, the bytes in its temporary file. After
    /// req_capture_read() it is the number the capture file holds, unchecked:
    /// a capture file keeps value only up to its first NUL, and a file made
    /// elsewhere may hold any number, so for an entry without an upload it is
    /// no bound on value. The layer's queries never use it as one (they read
    /// value up to its terminator); for an upload the restored temporary file
    /// holds exactly valueLength bytes.
    int32_t valueLength;
    /// The client's file name of an upload: its filename parameter, without
    /// the quotes and without any ':' and the white space behind one (the
    /// header line reader drops them: `C:\dir\a.txt` arrives as
    /// `C\dir\a.txt`); "" for other fields. Client text: it may hold '/',
    /// ".." or anything else, and is no safe path. After req_capture_read()
    /// an entry keeps the file name it was saved with, also when it comes
    /// back without an upload.
    char* fileName;
    /// The Content-Type of a multipart part (an upload or not) without its
    /// parameters; "" for a URL-encoded field and a part without one.
    char* contentType;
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
/// field is an owned allocation that req_free_resources frees.
///
/// The text of every string field is read-only. While restored is false a
/// program may point a field at text of its own that stays valid and
/// unchanged until the release step (the cookie readers index a long httpCookie at their first
/// lookup, and the index keeps pointing into that text until
/// req_free_resources). After req_capture_read a string field must not be
/// pointed elsewhere: the release step frees the text it finds there, and
/// text the layer did not allocate makes that free abort the process or
/// corrupt its memory. input and output may be pointed at other streams.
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
    /// type without parameters). After req_capture_read: the text the file
    /// holds, whole (it may be longer and hold ';' and parameters).
    char* contentType;
    char contentTypeBuffer[kContentTypeBytes];  ///< where a captured contentType and its parameters lie
    /// The boundary parameter of CONTENT_TYPE, into contentTypeBuffer, or "":
    /// quotes kept, up to white space or the end. req_capture_read leaves it
    /// as it was.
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

/// @}

// ---- process entry and environment ---------------------------------------

/// @defgroup process Process entry and environment
/// @brief The life of one request, and the order its steps must keep.
///
/// req_run() makes the whole life of a CGI process. A program that makes it
/// of its own calls, in this order:
/// 1. req_fill_hex_table();
/// 2. req_capture_environment(), once, before any other call that uses
///    requestEnv: it sets entries to null and restored to false without releasing
///    anything, so a second call forgets the entries (their temporary files
///    stay on disk) and a restored request's strings (never freed);
/// 3. req_decode_form_input(), once, before anything reads standard input:
///    for a multipart body on standard input it gives stdin a buffer of the
///    layer's own with setvbuf, which is allowed only before a stream's first
///    read;
/// 4. any form queries, cookie readers, writers and capture-file calls
///    (req_capture_read() replaces the request; the release step is part of
///    it);
/// 5. req_free_resources(), the release step, which deletes the uploads'
///    temporary files.
/// @{

/// Byte value to hexadecimal digit value ('0'-'9' give 0-9, 'A'-'F' and
/// 'a'-'f' give 10-15); 0 for every byte that is not one, and for every byte
/// until req_fill_hex_table() has run.
extern int req_hex_digit[256];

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
/// string fields point into the environment and are not owned. Nothing is
/// released first: call it once, before any other call that uses requestEnv.
void req_capture_environment();

/// Decodes the form input of the captured request by method and content type,
/// both compared without regard to case: a POST's
/// "application/x-www-form-urlencoded" or "multipart/form-data" body (other
/// content types decode nothing), or a GET's query string (contentLength then
/// becomes the query's length). Other methods decode nothing. A POST of
/// another content type leaves its body unread on input, for the endpoint.
/// Entries are appended to requestEnv.entries in input order. Call it once,
/// after req_capture_environment() and before anything reads standard
/// input: a multipart body read from stdin first gives stdin a 64 KiB buffer
/// with setvbuf.
/// @retval PARSE_OK the entries are complete (none for an empty body or query)
/// @retval PARSE_NO_MEMORY an allocation failed
/// @retval PARSE_IO a URL-encoded body ended before contentLength bytes, or
///         its contentLength is negative (nothing is read then), or
///         req_parse_multipart() gave PARSE_IO (a multipart body of negative
///         length decodes nothing and gives PARSE_OK)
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

/// @}

// ---- decoders ------------------------------------------------------------

/// @defgroup decoders Form decoders
/// @brief The URL-encoded and multipart decoders that req_decode_form_input()
/// runs.
///
/// Both append complete entries to requestEnv.entries; a record is never
/// half-built in the list. Limits of a multipart body: every header line's
/// name and value keep at most 1023 bytes each, the rest of the line is
/// dropped, and the name, file name and content type of an entry are taken
/// from that kept value (a name="..." of 2000 bytes keeps about 1000); a
/// boundary of 1020 characters or more finds no part, so the body decodes to
/// no entries with PARSE_OK. Field values and uploads have no limit of their
/// own beyond contentLength.
/// @{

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
/// requestEnv.entries (an upload, a part whose filename parameter is not
/// empty, recorded with a new temporary file holding its data; a part with
/// filename="" is an ordinary field). A part of another
/// disposition has no data of its own: the bytes behind its headers are read
/// as the next part's headers. Header lines end with CR LF, LF or a bare CR;
/// a line's name runs up to the first colon behind a non-empty name (a ':'
/// that starts a line belongs to the name), white space never enters it, and
/// neither a colon nor the white space after one enters the value. Each
/// line's name and value keep at most 1023 bytes.
/// @retval PARSE_OK the body was decoded up to its closing boundary or its
///         end; also, with no entries, for a contentLength of 0 or less, for
///         a boundary of 1020 characters or more, and for a body in which
///         the first boundary never comes. A body that ends inside a part of
///         another disposition, or inside a part's headers before a
///         form-data Content-Disposition line has ended, ends the decoding
///         this way too.
/// @retval PARSE_IO the body ends inside a form-data part (after its
///         Content-Disposition line, before the boundary behind its data
///         and the two bytes after that), or an upload's temporary file
///         cannot be made or written
/// @retval PARSE_NO_MEMORY an allocation failed
/// On failure the entries appended before the failing part stay for the
/// release step, and nothing of that part remains (no memory, no temporary
/// file).
ParseResult req_parse_multipart();

/// @}

// ---- body stream and boundary scan ---------------------------------------

/// @defgroup body Multipart body stream and boundary scan
/// @brief The pieces req_parse_multipart() is built of, and the temporary
/// files of uploads.
/// @{

/// Capacity of the putback ring of a BodyStream.
constexpr int kPutbackRingBytes = 1024;

/// The multipart parser's view of the body: requestEnv.input bounded by
/// requestEnv.contentLength, with a putback ring whose bytes come before the
/// input's. Zero-fill before use.
struct BodyStream {
    unsigned char ring[kPutbackRingBytes];  ///< bytes handed back, delivered again first
    int readPos;                            ///< next ring byte to deliver
    int writePos;                           ///< one past the last ring byte
    int consumed;                           ///< body bytes delivered so far (bytes handed back no longer count)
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
ParseResult req_read_to_boundary(BodyStream* stream, FILE* file, char** outBuffer, int* outLength, bool first);

/// Size of the path buffer of req_make_temp_file(), terminator included.
constexpr int kTempPathBytes = 16;

/// Creates an empty, closed file from "/tmp/cgicXXXXXX", readable and
/// writable by its owner only (mode 0600), and writes its path into path (at
/// least kTempPathBytes bytes). The caller deletes the file.
/// @retval PARSE_OK the file exists and path names it
/// @retval PARSE_IO the file cannot be created or given its mode; no file of
///         the call remains then
int req_make_temp_file(char* path);

/// @}

// ---- form queries --------------------------------------------------------

/// @defgroup queries Form queries
/// @brief Reading the decoded form entries: texts, numbers, choices,
/// presence, repeated names and uploads.
///
/// Rules every query keeps:
/// - The queries only read the entry list.
/// - A name is compared byte for byte, case-sensitively; where several
///   entries share it, the queries that deliver one value use the first in
///   input order.
/// - A value is read as a string: bytes behind an embedded NUL are not seen,
///   and valueLength is never used as its length.
/// - buffer and capacity are a buffer and its size in bytes, terminator
///   included; a copy takes at most capacity - 1 bytes and is terminated; a
///   capacity of 0 writes nothing to the buffer, not even the terminator.
/// - Strings and arrays a query delivers are new allocations of the caller's;
///   the entries themselves stay the layer's and are read-only.
/// @{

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
/// @retval FORM_TRUNCATED a cut, terminated copy (also with a capacity of 0
///         and a value that holds more than CR and LF: nothing written)
/// @retval FORM_EMPTY the value is empty or holds nothing but CR and LF: ""
///         (nothing written with a capacity of 0)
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
FormResult req_form_single_choice(const char* name, const char* const* choices, int32_t count, int32_t* out,
                                  int32_t defaultIndex);

/// The same operation as req_form_single_choice(), with the same results.
FormResult req_form_single_choice_alt(const char* name, const char* const* choices, int32_t count, int32_t* out,
                                      int32_t defaultIndex);

/// Sets marks[i] (count of them, when count > 0) to 1 for every choice that
/// some entry of name equals (a choice listed twice: its lowest index), 0 for
/// the others, and delivers in *invalidCount the number of entries of name
/// equal to no choice.
/// @retval FORM_OK at least one entry matched a choice
/// @retval FORM_NOT_FOUND none did (all marks 0; *invalidCount 0 when no
///         entry has the name)
FormResult req_form_multiple_choice(const char* name, const char* const* choices, int32_t count, int32_t* marks,
                                    int32_t* invalidCount);

/// The same operation as req_form_multiple_choice(), with the same results.
FormResult req_form_multiple_choice_alt(const char* name, const char* const* choices, int32_t count,
                                        int32_t* marks, int32_t* invalidCount);

/// Tells whether some entry is named name.
/// @retval FORM_OK there is one (whatever its value)
/// @retval FORM_NOT_FOUND there is none
FormResult req_form_has_name(const char* name);

/// Copies the client's file name (FormEntry::fileName) of the first entry of
/// name into buffer, cut to capacity - 1 bytes and terminated. A file name
/// does not make an upload: an entry restored by req_capture_read() without
/// its upload keeps its file name, while req_form_file_size() and
/// req_form_file_open() give FORM_NOT_A_FILE for it.
/// @retval FORM_OK the whole file name
/// @retval FORM_TRUNCATED a cut, terminated copy (nothing with a capacity of 0)
/// @retval FORM_NO_FILE_NAME the entry has no file name: ""
/// @retval FORM_NOT_FOUND no entry of the name: ""
FormResult req_form_file_name(const char* name, char* buffer, int32_t capacity);

/// Copies the content type (FormEntry::contentType) of the first entry of
/// name into buffer like req_form_file_name(): that of any multipart field,
/// an upload or not.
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
/// delivers their count in *count. The bytes are not terminated.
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

/// @}

// ---- cookies, headers, escaping ------------------------------------------

/// @defgroup cookies Cookie readers
/// @brief Reading the request's cookie header, requestEnv.httpCookie.
///
/// The header is read as name=value pairs separated by ';' and the white
/// space after it:
/// - Names are compared byte for byte; nothing is trimmed, unquoted or
///   decoded.
/// - A value runs from the byte after its pair's first '=' to the next ';'
///   or the end.
/// - The value readers take the header's very first byte as the start of the
///   first pair (white space there is part of the name), find the first pair
///   of the name, and pass over a pair without '='.
/// - A header of more than 16 pairs is indexed at the first lookup; the text
///   httpCookie points to must then stay unchanged until the release step.
/// @{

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

/// @}

/// @defgroup response Response headers and escaping
/// @brief Writing the response's header lines and escaped text to
/// requestEnv.output.
///
/// Rules every writer keeps:
/// - A writer never flushes. It hands its bytes to the stream, and its
///   result reports only what the stream refused at once (an unbuffered
///   stream, or a full buffer whose write failed): with a buffered stream a
///   failed write usually shows only when the program flushes. The program
///   flushes requestEnv.output itself and checks fflush's result or
///   ferror().
/// - Every closing writer (req_write_location(), req_write_status(),
///   req_write_content_type()) writes its line and the empty line that ends
///   the header block, so a response takes exactly one of them, after any
///   Set-Cookie lines. A response that needs two such lines, a status and a
///   content type, writes the first by hand, e.g.
///   `fprintf(requestEnv.output, "Status: 404 Not Found\r\n")`, and then
///   req_write_content_type().
/// - A text that holds CR or LF is refused by the header writers, nothing of
///   the line written; the escaping writers take any bytes.
/// @{

/// Writes a Set-Cookie line for name=value (the value in decimal) as
/// req_set_cookie_string() does.
/// @return the byte count handed to the stream; negative as for
/// req_set_cookie_string().
int req_set_cookie_integer(const char* name, int32_t value, int32_t secondsToLive, const char* path,
                           const char* domain);

/// Writes "Set-Cookie: name=value; domain=...; expires=<UTC date>; path=...",
/// CR LF, to requestEnv.output, the expiry secondsToLive from now (negative:
/// in the past), dated like "Sun, 05-Jan-2025 13:04:09 GMT". The texts are
/// written unchanged. Cookie lines go before the one closing header.
/// @return the byte count handed to the stream; negative when the stream
/// refused the write, an
/// argument holds CR or LF (which would add lines to the header), or the
/// expiry is no date the system can tell. Nothing is written in the latter
/// two cases.
int req_set_cookie_string(const char* name, const char* value, int32_t secondsToLive, const char* path,
                          const char* domain);

/// Writes "Location: location" and the empty line that ends the header.
/// @return the byte count handed to the stream; negative when the stream
/// refused the write or location
/// holds CR or LF (nothing is written then).
int req_write_location(const char* location);

/// Writes "Status: code reason" (code in decimal) and the empty line that
/// ends the header.
/// @return the byte count handed to the stream; negative when the stream
/// refused the write or reason
/// holds CR or LF (nothing is written then).
int req_write_status(int code, const char* reason);

/// Writes "Content-type: contentType" and the empty line that ends the header.
/// @return the byte count handed to the stream; negative when the stream
/// refused the write or
/// contentType holds CR or LF (nothing is written then).
int req_write_content_type(const char* contentType);

/// Writes length bytes of data to the response with '<', '>' and '&' as
/// "&lt;", "&gt;" and "&amp;", every other byte (NUL and the double quote
/// included) as it is.
/// @retval FORM_OK the stream took every byte (a length of 0 writes nothing)
/// @retval FORM_IO the stream refused a byte: what went before stays
///         written, and the output may end inside an entity
FormResult req_html_escape_bytes(const char* data, size_t length);

/// req_html_escape_bytes() for the bytes of text up to its terminator.
/// @retval FORM_OK the stream took every byte
/// @retval FORM_IO the stream refused a byte
FormResult req_html_escape(const char* text);

/// Writes length bytes of data to the response with the double quote as
/// "&#34;", every other byte ('<', '>' and '&' included) as it is: for text
/// inside a double-quoted attribute.
/// @retval FORM_OK the stream took every byte (a length of 0 writes nothing)
/// @retval FORM_IO the stream refused a byte: what went before stays written
FormResult req_attr_escape_bytes(const char* data, size_t length);

/// req_attr_escape_bytes() for the bytes of text up to its terminator.
/// @retval FORM_OK the stream took every byte
/// @retval FORM_IO the stream refused a byte
FormResult req_attr_escape(const char* text);

/// @}

// ---- request capture file ------------------------------------------------

/// @defgroup capture Request capture file
/// @brief Saving the whole request to a file, and loading one in its place.
///
/// A capture file holds every string only up to its first NUL and each
/// entry's valueLength as it stood, so a restored valueLength is no bound on
/// the restored value (see FormEntry::valueLength). A restored request's
/// strings are the layer's allocations: see RequestEnv for what that forbids.
/// @{

/// Saves the current request (the twenty environment strings, contentLength,
/// every entry with its upload's bytes) as a "CGIC2.0" capture file at path:
/// each string up to its first NUL, valueLength as it stands.
/// A new file is readable and writable by its owner only (mode 0600); a file
/// already there is replaced in place and keeps its mode. An upload whose
/// temporary file cannot be opened is saved as a plain entry, without its
/// bytes. Only reads requestEnv.
/// @retval CAPTURE_OK the file holds the request
/// @retval CAPTURE_IO the file cannot be opened for writing (whatever is at
///         path stays as it was), or cannot be written, or an upload's
///         temporary file that opened cannot be read to its end (the file
///         at path is deleted then)
CaptureResult req_capture_write(const char* path);

/// Discards the current request (the release step, whatever follows) and
/// loads the one saved in the capture file at path in its place: a regular
/// file, or a pipe or other stream read to its end. An entry name that
/// cannot be read (the end of the file, a negative length word, or one beyond
/// the file's end, a name cut short) ends the entries without a failure.
/// Every text and valueLength comes back as the file holds it, unchecked: an
/// entry saved without upload data keeps its file name, and contentType may
/// be longer than 1023 characters and hold parameters.
/// @retval CAPTURE_OK requestEnv's twenty strings and contentLength come from
///         the file, the entries are rebuilt with new temporary files for
///         uploads, restored is true; multipartBoundary, contentTypeBuffer,
///         input and output are untouched
/// @retval CAPTURE_IO the file cannot be opened; the version, an environment
///         string (no memory for one included), contentLength or upload data
///         cannot be read; a temporary file cannot be made or filled
/// @retval CAPTURE_WRONG_VERSION the file begins with a whole version string
///         other than "CGIC2.0": the environment fields are as the release
///         step left them. A file that is not a capture file at all usually
///         gives CAPTURE_IO instead: its first four bytes, read as the
///         version's length, reach beyond its end.
/// @retval CAPTURE_NO_MEMORY no memory for an entry (its record, texts or
///         temporary file's path), or an entry cut short after its name
/// On any result but CAPTURE_OK the entry list is empty, restored is false
/// and no temporary file of this read remains; after a failure past the
/// version check every environment string is "" and contentLength 0.
CaptureResult req_capture_read(const char* path);

/// @}
