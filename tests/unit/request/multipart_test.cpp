// The multipart/form-data part loop: boundaries, header lines, header values
// and their parameters, the entries and upload files it builds, and its
// failures with their clean-up.
#include "request.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "alloc.h"

namespace {

using namespace std::string_literals;

// Stands for "declare the real size of the body". It has to be a value that no case declares in
// earnest, and both 0 and -1 are used as real declared lengths below.
constexpr int32_t kWholeBody = INT32_MIN;

// One expected entry. An upload (non-empty fileName) has data as the bytes of
// its temporary file; an ordinary field as its value.
struct Field {
    std::string name;
    std::string data;
    // The empty defaults let a row give only name and data, as in {"a", "1"}, and so describe an
    // ordinary field without a content type.
    std::string fileName = {};
    std::string contentType = {};
};

// How the input stream buffers: as the C library chooses; not at all, so
// that every byte is a read of its own; or through a few bytes, so that runs
// of data and partial boundaries straddle the refills.
enum class Buffering { Library, Unbuffered, Tiny };

// Installs body as requestEnv.input with a boundary ("XyZ" unless given);
// the release step runs at the end, so uploads of a case are deleted with it.
class Request {
public:
    // Everything is set in the global requestEnv, so only one Request may be alive at a time: a
    // second one would replace the stream and the entry list of the first.
    explicit Request(std::string body, int32_t declaredLength = kWholeBody, const char* boundary = "XyZ",
                     Buffering buffering = Buffering::Library)
        : body_(std::move(body)) {
        std::snprintf(boundary_, sizeof boundary_, "%s", boundary);
        // The stream works on the bytes of body_ itself, not on a copy, so body_ must not change
        // or move while the stream is open.
        requestEnv.input = fmemopen(body_.data(), body_.size(), "rb");
        // setvbuf may be called only before the first read or other operation on a stream, so the
        // buffering is chosen here and not in the tests.
        if (buffering == Buffering::Unbuffered) std::setvbuf(requestEnv.input, nullptr, _IONBF, 0);
        if (buffering == Buffering::Tiny) std::setvbuf(requestEnv.input, tiny_, _IOFBF, sizeof tiny_);
        requestEnv.contentLength = declaredLength == kWholeBody ? static_cast<int32_t>(body_.size())
                                                                : declaredLength;
        requestEnv.multipartBoundary = boundary_;
        requestEnv.entries = nullptr;
        requestEnv.restored = false;
    }
    // A copy would release the same global request and close the same stream a second time.
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    // Injection is switched off first, because a test may leave early through a failed ASSERT with
    // it still on. The stream is closed here in the body, while body_ and tiny_, which it uses,
    // still exist; members are destroyed only afterwards.
    ~Request() {
        req_alloc_fail_at(0);
        req_free_resources();
        std::fclose(requestEnv.input);
        requestEnv.input = nullptr;
    }

    // Starts over on the same body with an empty list.
    void rewind() {
        // Dropping the entries also deletes their upload files, so that a sweep starts each round
        // with nothing left from the last. The declared length and the boundary are not set again
        // and stay as the constructor left them.
        req_free_resources();
        std::rewind(requestEnv.input);
    }

    // Reads the stream to its end, so it can be asked only once per parse and a second call gives
    // an empty string. It ignores the declared length, which is how the tests see bytes that the
    // parser must not touch.
    std::string unread() const {
        std::string rest;
        for (int c; (c = std::fgetc(requestEnv.input)) != EOF;) rest.push_back(static_cast<char>(c));
        return rest;
    }

private:
    std::string body_;
    char boundary_[kContentTypeBytes];
    // Three bytes are fewer than the seven of "\r\n--XyZ", so a complete delimiter spans at least
    // three fillings of this buffer, wherever it starts.
    char tiny_[3];
};

// A file that cannot be opened gives an empty string, the same as an empty file. Callers that need
// to tell the two apart check that the file exists, or that the result is not empty.
std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<const FormEntry*> entries() {
    std::vector<const FormEntry*> list;
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next) {
        list.push_back(entry);
    }
    return list;
}

void expect_upload_file(const FormEntry& entry, const std::string& data) {
    std::string path = entry.tempFileName;
    // The length is the 9 characters of "/tmp/cgic" and 6 more that make the name unique.
    EXPECT_EQ(path.size(), 15u) << path;
    EXPECT_EQ(path.substr(0, 9), "/tmp/cgic");
    struct stat info {};
    // Checked before the contents, because file_bytes() would read a missing file as empty and an
    // empty upload would then seem to be in order.
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky, so the file must be readable and writable by its owner and nothing
    // more.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(file_bytes(path), data);
}

// Compares the whole list in body order, so a missing, extra or swapped entry fails. The uploads
// are read from disk, which means it has to run before the request is released.
void expect_entries(const std::vector<Field>& fields) {
    std::vector<const FormEntry*> list = entries();
    // Ends this helper when the counts differ, since the loop below indexes both lists by the same
    // k. The calling test still goes on after it.
    ASSERT_EQ(list.size(), fields.size());
    for (size_t k = 0; k < fields.size(); ++k) {
        SCOPED_TRACE("entry " + std::to_string(k));
        const FormEntry& entry = *list[k];
        const Field& field = fields[k];
        EXPECT_EQ(std::string(entry.name), field.name);
        EXPECT_EQ(std::string(entry.fileName), field.fileName);
        EXPECT_EQ(std::string(entry.contentType), field.contentType);
        // For an upload this is the size of its file, although the value itself is empty.
        EXPECT_EQ(entry.valueLength, static_cast<int32_t>(field.data.size()));
        if (field.fileName.empty()) {
            // Built with an explicit length so that bytes behind a NUL are compared too: "a\0b\r"
            // counts as 4 bytes, where a plain C string would stop after the first.
            EXPECT_EQ(std::string(entry.value, field.data.size()), field.data);
            // The terminator comes on top of valueLength, so an ordinary value can also be read as
            // a C string.
            EXPECT_EQ(entry.value[field.data.size()], '\0');
            EXPECT_STREQ(entry.tempFileName, "");
        } else {
            EXPECT_STREQ(entry.value, "");
            expect_upload_file(entry, field.data);
        }
    }
}

// Every record in the list is whole: all strings present.
void expect_complete_records() {
    for (const FormEntry* entry : entries()) {
        for (const char* text :
             {entry->name, entry->value, entry->fileName, entry->contentType, entry->tempFileName}) {
            EXPECT_NE(text, nullptr);
        }
    }
}

// Paths of /tmp/cgic* files that hold marker and belong to no entry: upload
// files the parser failed to delete. Files of other tests never hold it.
std::vector<std::string> stray_uploads(const std::string& marker) {
    // The files that entries still own are collected first, because earlier uploads rightly remain
    // on disk until the release step.
    std::set<std::string> owned;
    for (const FormEntry* entry : entries()) owned.insert(entry->tempFileName);
    std::vector<std::string> strays;
    DIR* dir = ::opendir("/tmp");
    if (dir == nullptr) return strays;
    while (dirent* item = ::readdir(dir)) {
        std::string path = "/tmp/"s + item->d_name;
        // A search for the prefix at position 0 only, which is a test for "starts with". Files
        // owned by an entry are passed over before any contents are read.
        if (path.rfind("/tmp/cgic", 0) != 0 || owned.count(path) != 0) continue;
        if (file_bytes(path).find(marker) != std::string::npos) strays.push_back(path);
    }
    ::closedir(dir);
    return strays;
}

// After a parse that ran out of memory: whole records of the first fields of
// all and nothing else, and no upload file holding marker left over. Returns
// how many records there are.
size_t expect_only_earlier_records(const std::vector<Field>& all, const std::string& marker) {
    expect_complete_records();
    size_t built = entries().size();
    EXPECT_EQ(stray_uploads(marker), std::vector<std::string>{});
    // A failed parse must lack at least the record it failed on. Returning here also keeps the
    // range below within all, which has no element at index built when every record exists.
    if (built >= all.size()) {
        ADD_FAILURE() << "a failed parse built all " << built << " records";
        return built;
    }
    // The records left must be exactly the first ones in body order. With 2 of 4 built, for
    // example, they are compared with all[0] and all[1].
    expect_entries(std::vector<Field>(all.begin(), all.begin() + static_cast<long>(built)));
    return built;
}

std::string unique_marker() {
    // The process id keeps test programs that run side by side apart, and the counter keeps the
    // tests within one program apart.
    static int serial = 0;
    return "marker-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

// It carries no CR LF of its own in front, because part() ends with the one that belongs to the
// delimiter.
const std::string kEnd = "--XyZ--";

// A part with the given header lines (each ended by CR LF) and data.
std::string part(const std::string& headers, const std::string& data) {
    // The CR LF after the headers is the empty line that ends them. The one after the data belongs
    // to the next boundary and not to the value, so data "1" gives a value of one byte and data
    // "x\r\n" keeps its own line end.
    return "--XyZ\r\n" + headers + "\r\n" + data + "\r\n";
}

std::string field(const std::string& name, const std::string& data) {
    return part("Content-Disposition: form-data; name=\"" + name + "\"\r\n", data);
}

std::string upload(const std::string& name, const std::string& fileName, const std::string& data) {
    return part("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
                    "\"\r\nContent-Type: application/octet-stream\r\n",
                data);
}

std::string pattern_bytes(size_t count) {
    std::string bytes(count, '\0');
    // Only letters, so neither a boundary nor the start of one can occur in the data by chance.
    // Byte 26 is 'a' again.
    for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<char>('a' + k % 26);
    return bytes;
}

// ---- the table ---------------------------------------------------------------

struct BodyCase {
    std::string label;
    std::string body;
    ParseResult result;
    std::vector<Field> fields;
    // Compared byte for byte, which shows that the parser takes nothing from the input beyond the
    // closing dashes or the declared length.
    std::string unread;  // what the parse left on input
    int32_t declaredLength = kWholeBody;
};

// Found by GoogleTest through the namespace of its argument; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.label; }

class MultipartBody : public testing::TestWithParam<BodyCase> {};

// The entries are checked while request is alive, as its destructor deletes the upload files.
// Reading the rest comes last because it uses up the stream.
TEST_P(MultipartBody, BuildsEntriesAndLeavesRestUnread) {
    const BodyCase& c = GetParam();
    Request request(c.body, c.declaredLength);
    EXPECT_EQ(req_parse_multipart(), c.result);
    expect_entries(c.fields);
    EXPECT_EQ(request.unread(), c.unread);
}

TEST_P(MultipartBody, SameWhateverTheInputBuffering) {
    const BodyCase& c = GetParam();
    for (Buffering buffering : {Buffering::Unbuffered, Buffering::Tiny}) {
        SCOPED_TRACE(buffering == Buffering::Unbuffered ? "unbuffered" : "3-byte buffer");
        // Declared inside the loop so that each request is released and closed before the next one
        // takes over requestEnv.
        Request request(c.body, c.declaredLength, "XyZ", buffering);
        EXPECT_EQ(req_parse_multipart(), c.result);
        expect_entries(c.fields);
        EXPECT_EQ(request.unread(), c.unread);
    }
}

// Longer than the 1023 bytes at which the header cases below expect texts to be cut.
const std::string kLongName(2000, 'n');
// These 31 characters count towards the 1023 bytes kept of a header value, which leaves 992 for
// the file name itself.
const std::string kFileNamePrefix = "form-data; name=\"f\"; filename=\"";

// clang-format off
std::vector<BodyCase> boundary_cases() {
    const std::string two = field("a", "1") + field("b", "2");
    // Inside the second part's headers (past the first part's closing
    // boundary and the two bytes after it), and inside its data.
    const size_t inHeaders = field("a", "1").size() + 7 + 10;
    // The body of two ends in the value "2" and a CR LF. Two bytes less cut it right behind the
    // value, before any byte of the delimiter, so the second part stays unfinished.
    const size_t inData = two.size() - 2;
    // A memory stream reads 8192 bytes (BUFSIZ) at a time: data sized so that
    // its closing boundary begins three bytes before the end of the first
    // read, far behind where the scan of the data started, and goes on in
    // the bytes of the refill.
    constexpr size_t kFirstRead = 8192;
    const std::string bigField = "Content-Disposition: form-data; name=\"big\"\r\n";
    const std::string bigUpload =
        "Content-Disposition: form-data; name=\"big\"; filename=\"b.bin\"\r\nContent-Type: a/b\r\n";
    // Sizes the data for the given headers. An empty part less its last CR LF is what stands
    // before the data; with the data added this comes to 8189 bytes, so "\r\n-" fills the first
    // read up to 8192 and "-XyZ" arrives with the refill.
    auto straddling = [&](const std::string& headers) {
        return pattern_bytes(kFirstRead - 3 - (part(headers, "").size() - 2));
    };
    // The rows fix when an early end is an error. Input that ends before a form-data header was
    // read gives PARSE_OK with the entries so far; once a form-data part has begun it gives
    // PARSE_IO. That holds even when the data is complete but the two bytes after its boundary are
    // not: DeclaredLengthCutsClosingDashes stops at "--XyZ-" and loses entry "b".
    return {
        {"SingleField", field("a", "hello") + kEnd + "\r\n", PARSE_OK, {{"a", "hello"}}, "\r\n"},
        {"PreambleIsPassedOver", "a preamble --Xy\r\n" + field("a", "1") + kEnd, PARSE_OK,
         {{"a", "1"}}, ""},
        {"LeadingCrLfIsPassedOver", "\r\n" + field("a", "1") + kEnd, PARSE_OK, {{"a", "1"}}, ""},
        {"EpilogueStaysUnread", field("a", "1") + kEnd + "\r\nepilogue\r\n", PARSE_OK, {{"a", "1"}},
         "\r\nepilogue\r\n"},
        {"OnlyClosingBoundary", kEnd, PARSE_OK, {}, ""},
        {"EndsRightAfterFirstBoundary", "--XyZ", PARSE_OK, {}, ""},
        {"OneByteAfterFirstBoundary", "--XyZ\r", PARSE_OK, {}, ""},
        {"NoBoundaryAtAll", "just some text\r\n", PARSE_OK, {}, ""},
        {"EndsAtPartTop", field("a", "1") + "--XyZ\r\n", PARSE_OK, {{"a", "1"}}, ""},
        {"SameNameTwiceInBodyOrder", field("a", "1") + field("a", "2") + kEnd, PARSE_OK,
         {{"a", "1"}, {"a", "2"}}, ""},
        {"EmptyField", field("e", "") + kEnd, PARSE_OK, {{"e", ""}}, ""},
        {"NulBytesAndTrailingCrStay", field("b", "a\0b\r"s) + kEnd, PARSE_OK, {{"b", "a\0b\r"s}},
         ""},
        {"CrLfLinesStay", field("t", "one\r\ntwo\r\n") + kEnd, PARSE_OK, {{"t", "one\r\ntwo\r\n"}},
         ""},
        {"Field255Bytes", field("f", pattern_bytes(255)) + kEnd, PARSE_OK,
         {{"f", pattern_bytes(255)}}, ""},
        {"Field256Bytes", field("f", pattern_bytes(256)) + kEnd, PARSE_OK,
         {{"f", pattern_bytes(256)}}, ""},
        {"OtherBoundaryStaysInData", field("a", "x\r\n--XyQ\r\n--\r\n--Xy") + kEnd, PARSE_OK,
         {{"a", "x\r\n--XyQ\r\n--\r\n--Xy"}}, ""},
        {"BoundarySplitByRefillDeepInBuffer", part(bigField, straddling(bigField)) + kEnd, PARSE_OK,
         {{"big", straddling(bigField)}}, ""},
        {"UploadBoundarySplitByRefillDeepInBuffer", part(bigUpload, straddling(bigUpload)) + kEnd, PARSE_OK,
         {{"big", straddling(bigUpload), "b.bin", "a/b"}}, ""},
        {"BoundaryInsideLineEndsPart",
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nval\r\n--XyZ!!"
         "Content-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--",
         PARSE_OK, {{"a", "val"}, {"b", "2"}}, ""},
        {"DashAfterBoundaryStartsNextHeaders",
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ-\r\n"
         "Content-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--",
         PARSE_OK, {{"a", "1"}, {"b", "2"}}, ""},
        {"HeaderBlockStartingWithDashesEnds", "--XyZ\r\n--anything\r\n" + field("a", "1"), PARSE_OK,
         {}, "anything\r\n" + field("a", "1")},
        {"DeclaredLengthCutsSecondPartHeaders", two + kEnd, PARSE_OK, {{"a", "1"}},
         (two + kEnd).substr(inHeaders), static_cast<int32_t>(inHeaders)},
        {"DeclaredLengthCutsSecondPartData", two + kEnd, PARSE_IO, {{"a", "1"}},
         (two + kEnd).substr(inData), static_cast<int32_t>(inData)},
        {"DeclaredLengthEndsAtClosingDashes", two + kEnd + "\r\nepilogue", PARSE_OK,
         {{"a", "1"}, {"b", "2"}}, "\r\nepilogue", static_cast<int32_t>((two + kEnd).size())},
        {"DeclaredLengthCutsClosingDashes", two + kEnd, PARSE_IO, {{"a", "1"}}, "-",
         static_cast<int32_t>((two + kEnd).size() - 1)},
        {"DeclaredLengthLongerThanCompleteBody", two + kEnd, PARSE_OK, {{"a", "1"}, {"b", "2"}}, "",
         static_cast<int32_t>((two + kEnd).size() + 100)},
        {"DeclaredLengthLongerThanUnfinishedBody", two + "--XyZ\r\nContent-Disposition: form-data\r\n\r\nunfinished",
         PARSE_IO, {{"a", "1"}, {"b", "2"}}, "", static_cast<int32_t>(two.size() + 500)},
        {"NegativeDeclaredLengthReadsNothing", two + kEnd, PARSE_OK, {}, two + kEnd, -1},
        {"ZeroDeclaredLengthReadsNothing", two + kEnd, PARSE_OK, {}, two + kEnd, 0},
        {"BodyEndsInFormDataHeaders", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n",
         PARSE_IO, {}, ""},
        {"BodyEndsInOtherHeaders", field("a", "1") + "--XyZ\r\nContent-Disposition: attachment\r\n",
         PARSE_OK, {{"a", "1"}}, ""},
        {"BodyEndsInPartData",
         field("a", "1") + "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\nunfinished",
         PARSE_IO, {{"a", "1"}}, ""},
        // The bare CR's lookahead byte waits in the ring at the end of the
        // declared length: the next read must not take a byte beyond it.
        {"LookaheadAtDeclaredEndReadsNoFurther", "--XyZ\r\n\rZnot read", PARSE_OK, {}, "not read",
         static_cast<int32_t>(std::string("--XyZ\r\n\rZ").size())},
    };
}
// clang-format on

// clang-format off
std::vector<BodyCase> header_cases() {
    // Far longer than the limit, so both the end of the file name and its closing quote are cut
    // off. The name then runs to the end of what was kept and comes out as 992 times 'x'.
    std::string longValue = "Content-Disposition: " + kFileNamePrefix + std::string(2000, 'x') + "\"\r\n";
    // A later Content-Disposition replaces the earlier one whole, file name included, so
    // LaterHeaderWins ends as an ordinary field. In a part that is not form-data the data is read
    // as further header lines, until a line starting with two dashes ends the whole parse with
    // PARSE_OK; the unread rest then begins behind those dashes. For the cut field name,
    // "form-data; name=" takes 16 of the 1023 bytes and leaves 1007.
    return {
        {"HeaderNamesInAnyCase",
         part("content-DISPOSITION: form-data; name=a\r\nCONTENT-type: text/plain\r\n", "x") + kEnd,
         PARSE_OK, {{"a", "x", "", "text/plain"}}, ""},
        {"HeaderNamesWithInnerWhitespace",
         part("Content - Disposition :form-data; name=a\r\n\tContent-Type\t: text/x\r\n", "y") + kEnd,
         PARSE_OK, {{"a", "y", "", "text/x"}}, ""},
        {"OtherHeadersIgnored", part("X-Note: 1\r\n" "Content-Disposition: form-data; name=a\r\n", "v") + kEnd,
         PARSE_OK, {{"a", "v"}}, ""},
        {"LfOnlyLineEnds",
         "--XyZ\r\nContent-Disposition: form-data; name=a\nContent-Type: text/x\n\nv\r\n" + kEnd,
         PARSE_OK, {{"a", "v", "", "text/x"}}, ""},
        {"BareCrEndsLineAndNextLetterStartsNext",
         "--XyZ\r\nContent-Disposition: form-data; name=a\rContent-Type: text/x\r\n\r\nv\r\n" + kEnd,
         PARSE_OK, {{"a", "v", "", "text/x"}}, ""},
        // A colon that starts a line is a byte of the name: the header is
        // one more to ignore, and the block goes on.
        {"ColonStartingLineBelongsToName",
         part("Content-Disposition: form-data; name=a\r\n:X-Note: 1\r\nContent-Type: text/x\r\n", "v") + kEnd,
         PARSE_OK, {{"a", "v", "", "text/x"}}, ""},
        {"EmptyValueTakesNextLine", part("Content-Disposition:\r\n form-data; name=a\r\n", "v") + kEnd,
         PARSE_OK, {{"a", "v"}}, ""},
        {"EmptyLineBeforeHeadersPassedOver",
         "--XyZ\r\n\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n" + kEnd, PARSE_OK,
         {{"a", "v"}}, ""},
        {"LaterHeaderWins",
         part("Content-Disposition: form-data; name=a; filename=x\r\n"
              "Content-Type: text/a\r\nContent-Type: text/b\r\n"
              "Content-Disposition: form-data; name=b\r\n",
              "v") + kEnd,
         PARSE_OK, {{"b", "v", "", "text/b"}}, ""},
        {"LongHeaderValueCutAt1023", part(longValue, "d") + kEnd, PARSE_OK,
         {{"f", "d", std::string(1023 - kFileNamePrefix.size(), 'x')}}, ""},
        {"LongContentTypeCutAt1023",
         part("Content-Disposition: form-data; name=a\r\nContent-Type: " + std::string(2000, 't') + "\r\n",
              "v") + kEnd,
         PARSE_OK, {{"a", "v", "", std::string(1023, 't')}}, ""},
        {"LongHeaderNameIgnored",
         part(kLongName + ": x\r\nContent-Disposition: form-data; name=a\r\n", "v") + kEnd, PARSE_OK,
         {{"a", "v"}}, ""},
        {"LongFieldNameCutAt1023",
         part("Content-Disposition: form-data; name=" + std::string(1010, 'n') + "\r\n", "v") + kEnd,
         PARSE_OK, {{std::string(1023 - 16, 'n'), "v"}}, ""},
        {"OtherDispositionDataReadAsHeaders",
         part("Content-Disposition: attachment; name=x\r\n", "one line") + field("a", "1") + kEnd,
         PARSE_OK, {}, field("a", "1").substr(2) + kEnd},
        {"DispositionWithSpaceBeforeSemicolonIsNotFormData",
         part("Content-Disposition: form-data ; name=a\r\n", "value") + kEnd, PARSE_OK, {}, "XyZ--"},
        {"PartWithoutDispositionEndsAtNextBoundaryLine", part("Content-Type: text/plain\r\n", "data") + field("a", "1") + kEnd,
         PARSE_OK, {}, field("a", "1").substr(2) + kEnd},
    };
}
// clang-format on

// clang-format off
std::vector<BodyCase> parameter_cases() {
    // Puts a header value into a body of one part whose data is "v", so that the rows differ in
    // their parameters alone. Rows about Content-Type need a second header and build their part
    // themselves.
    auto disposition = [](const std::string& value) {
        return part("Content-Disposition: " + value + "\r\n", "v") + kEnd;
    };
    // A parameter without '=' or with an asterisk in its name ends the list, so a name=a behind it
    // is never seen and the field name is empty. Quotes know no escapes: the backslash in "a\"b"
    // is kept and the quote after it closes the value. A colon is dropped together with a space
    // that follows it, which turns "a: b" into "ab".
    return {
        {"QuotedName", disposition("form-data; name=\"a b\""), PARSE_OK, {{"a b", "v"}}, ""},
        {"UnquotedValueRunsToSemicolon", disposition("form-data; name=my field ; x=1"), PARSE_OK,
         {{"my field ", "v"}}, ""},
        {"QuotedSemicolonStays", disposition("form-data; name=\"a;b\""), PARSE_OK, {{"a;b", "v"}}, ""},
        {"UnterminatedQuoteRunsToEnd", disposition("form-data; name=\"abc"), PARSE_OK,
         {{"abc", "v"}}, ""},
        {"TextAfterClosingQuoteDropped", disposition("form-data; name=\"a\"junk; filename=f"),
         PARSE_OK, {{"a", "v", "f"}}, ""},
        {"NoEscapeInQuotes", disposition("form-data; name=\"a\\\"b\""), PARSE_OK, {{"a\\", "v"}}, ""},
        {"SpacesAroundEquals", disposition("form-data;  name \t=  \"a\""), PARSE_OK, {{"a", "v"}}, ""},
        {"FileNameFirstThenName", disposition("form-data; filename=up.txt; name=f"), PARSE_OK,
         {{"f", "v", "up.txt"}}, ""},
        {"ParameterNamesInAnyCase", disposition("form-data; FILENAME=\"x.bin\"; Name=\"f\""), PARSE_OK,
         {{"f", "v", "x.bin"}}, ""},
        {"DispositionInAnyCase", disposition("Form-Data; name=a"), PARSE_OK, {{"a", "v"}}, ""},
        {"RepeatedParameterKeepsLast", disposition("form-data; name=a; name=\"\""), PARSE_OK,
         {{"", "v"}}, ""},
        {"OtherParameterPassedOver", disposition("form-data; size=\"1;2\"; name=a"), PARSE_OK,
         {{"a", "v"}}, ""},
        {"ParameterWithoutEqualsEndsList", disposition("form-data; foo; name=a"), PARSE_OK,
         {{"", "v"}}, ""},
        {"AsteriskEndsList", disposition("form-data; name*=utf-8''x; name=a"), PARSE_OK, {{"", "v"}},
         ""},
        {"TrailingSemicolon", disposition("form-data; name=a;"), PARSE_OK, {{"a", "v"}}, ""},
        {"NoNameParameterGivesEmptyName", disposition("form-data"), PARSE_OK, {{"", "v"}}, ""},
        {"EmptyFilenameIsOrdinaryField", disposition("form-data; name=f; filename=\"\""), PARSE_OK,
         {{"f", "v"}}, ""},
        {"FilenameWithoutValueIsOrdinaryField", disposition("form-data; name=f; filename="), PARSE_OK,
         {{"f", "v"}}, ""},
        {"DriveLetterLosesColon", disposition("form-data; name=f; filename=\"C:\\dir\\x.txt\""),
         PARSE_OK, {{"f", "v", "C\\dir\\x.txt"}}, ""},
        {"ColonAndSpaceAfterItDropped", disposition("form-data; name=\"a: b\""), PARSE_OK,
         {{"ab", "v"}}, ""},
        {"ContentTypeLosesParameters",
         part("Content-Disposition: form-data; name=a\r\nContent-Type: text/plain; charset=utf-8\r\n",
              "v") + kEnd,
         PARSE_OK, {{"a", "v", "", "text/plain"}}, ""},
        {"ContentTypeLosesQuotes",
         part("Content-Disposition: form-data; name=a\r\nContent-Type: \"text/html\"\r\n", "v") + kEnd,
         PARSE_OK, {{"a", "v", "", "text/html"}}, ""},
        {"ContentTypeKeepsSpacesBeforeSemicolon",
         part("Content-Disposition: form-data; name=a\r\nContent-Type: text/plain  ; x=y\r\n", "v") +
             kEnd,
         PARSE_OK, {{"a", "v", "", "text/plain  "}}, ""},
        {"ContentTypeNameParameterIsNotTheFieldName",
         part("Content-Disposition: form-data; name=a\r\nContent-Type: text/plain; name=b\r\n", "v") +
             kEnd,
         PARSE_OK, {{"a", "v", "", "text/plain"}}, ""},
    };
}
// clang-format on

// Many input buffers of data full of near misses of the boundary, some of
// them ending the data or cut by the end of a buffer.
std::string near_misses() {
    std::string data;
    // Beginnings of the delimiter "\r\n--XyZ" of growing length. The last one has an extra CR in
    // front, so the match has to start again at the second CR, and breaks off at another CR.
    const std::string misses[] = {"\r", "\r\n", "\r\n-", "\r\n--", "\r\n--X", "\r\n--Xy", "\r\r\n--Xy\r"};
    // Each round adds one letter more than the round before, so the near misses keep shifting
    // against the input buffer and get cut at different places. About 630 rounds reach the 200000
    // bytes.
    for (size_t k = 0; data.size() < 200000; ++k) {
        data += pattern_bytes(k % 4099);
        data += misses[k % std::size(misses)];
    }
    // The data ends in a near miss that the real delimiter follows at once: "\r\n--Xy\r\n--XyZ".
    // The parser has to give back the first six bytes as data and still find the boundary.
    return data + "\r\n--Xy";
}

// clang-format off
std::vector<BodyCase> upload_cases() {
    // The s suffix keeps the NUL at the front; converted from a plain literal the text would end
    // there and be empty. The result is 10 special bytes and 5000 letters.
    std::string binary = "\0\r\n--X\r\r\n\xff"s + pattern_bytes(5000);
    const std::string misses = near_misses();
    // FieldValuesAroundTheCopyLimit has values of 4095, 4096, 5, 10020 and 0 bytes in one body.
    // They are compared only after the whole parse, so a value that a later part had overwritten
    // would show up.
    return {
        {"LongUploadWithNearMisses", upload("f", "m.bin", misses) + kEnd + "\r\n", PARSE_OK,
         {{"f", misses, "m.bin", "application/octet-stream"}}, "\r\n"},
        {"LongFieldWithNearMisses", field("a", misses) + upload("f", "b", "x") + kEnd, PARSE_OK,
         {{"a", misses}, {"f", "x", "b", "application/octet-stream"}}, ""},
        {"UploadGoesToPrivateFile", upload("f", "a.bin", binary) + kEnd, PARSE_OK,
         {{"f", binary, "a.bin", "application/octet-stream"}}, ""},
        {"EmptyUpload", upload("f", "empty.txt", "") + kEnd, PARSE_OK,
         {{"f", "", "empty.txt", "application/octet-stream"}}, ""},
        {"UploadWithoutContentType",
         part("Content-Disposition: form-data; name=f; filename=n.txt\r\n", "abc") + kEnd, PARSE_OK,
         {{"f", "abc", "n.txt"}}, ""},
        // Values below the length at which the parser hands its buffer to the
        // entry store are copied; from it on the buffer itself is kept.
        {"FieldValuesAroundTheCopyLimit",
         field("a", pattern_bytes(4095)) + field("b", binary.substr(0, 4096)) + field("c", "short") +
             field("d", binary + binary) + field("e", "") + kEnd,
         PARSE_OK,
         {{"a", pattern_bytes(4095)}, {"b", binary.substr(0, 4096)}, {"c", "short"}, {"d", binary + binary}, {"e", ""}},
         ""},
        {"FieldsAndUploadsInOrder",
         field("a", "1") + upload("f", "x", "data") + field("b", "2") + upload("g", "y", "more") + kEnd,
         PARSE_OK,
         {{"a", "1"},
          {"f", "data", "x", "application/octet-stream"},
          {"b", "2"},
          {"g", "more", "y", "application/octet-stream"}},
         ""},
    };
}
// clang-format on

std::string label_of(const testing::TestParamInfo<BodyCase>& caseInfo) { return caseInfo.param.label; }

// Each instantiation runs both MultipartBody tests over its table. The labels become part of the
// test names, so within a table they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Boundaries, MultipartBody, testing::ValuesIn(boundary_cases()), label_of);
INSTANTIATE_TEST_SUITE_P(Headers, MultipartBody, testing::ValuesIn(header_cases()), label_of);
INSTANTIATE_TEST_SUITE_P(Parameters, MultipartBody, testing::ValuesIn(parameter_cases()), label_of);
INSTANTIATE_TEST_SUITE_P(Uploads, MultipartBody, testing::ValuesIn(upload_cases()), label_of);

// ---- bodies as clients send them ---------------------------------------------

struct FixtureCase {
    std::string label;
    std::string file;  // in the multipart fixtures folder
    // Given without the two dashes that stand before it in the body, so dashes written here belong
    // to the boundary itself.
    const char* boundary;
    std::vector<Field> fields;
    std::string unread;
};

void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.label; }

class MultipartFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(MultipartFixture, DecodesClientBody) {
    const FixtureCase& c = GetParam();
    std::string body = file_bytes(std::string(QUADCAM_FIXTURES_DIR) + "/multipart/" + c.file);
    // A missing fixture also reads as empty, and this stops the test before that could pass for a
    // parser failure.
    ASSERT_FALSE(body.empty()) << c.file;
    Request request(body, kWholeBody, c.boundary);
    EXPECT_EQ(req_parse_multipart(), PARSE_OK);
    expect_entries(c.fields);
    EXPECT_EQ(request.unread(), c.unread);
}

// The binary value needs its s suffix to keep the NUL bytes, and it contains "\r\n--\r\n", which
// starts like a delimiter but must stay data. A file input left empty has no file name and is
// therefore expected as an ordinary empty field that still has its content type.
INSTANTIATE_TEST_SUITE_P(
    Clients, MultipartFixture,
    testing::Values(FixtureCase{"BrowserFormWithUploadAndEmptyFileInput",
                                "browser_upload.body",
                                "----geckoformboundary8f3a1c2e9b7d4f60",
                                {{"title", "Front door"},
                                 {"notes", "line one\r\nline two\r\n"},
                                 {"snapshot", "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\r\n--\r\n\x00\xff\xd9"s,
                                  "door.jpg", "image/jpeg"},
                                 {"extra", "", "", "application/octet-stream"}},
                                "\r\n"},
                    FixtureCase{"WindowsPathPreambleAndEpilogue",
                                "windows_path.body",
                                "7d0d117230764",
                                {{"upload", "clip\r\n", "C\\Users\\cam\\clip.txt", "text/plain"}, {"ch", "3"}},
                                "\r\nepilogue\r\n"},
                    FixtureCase{"RepeatedNamesAndLfHeaderLines",
                                "repeated_names.body",
                                "------------------------d74496d66958873e",
                                {{"ch", "1"}, {"ch", "2", "", "text/plain"}},
                                "\r\n"}),
    [](const testing::TestParamInfo<FixtureCase>& caseInfo) { return caseInfo.param.label; });

// ---- uploads and failures --------------------------------------------------

TEST(Multipart, ReleaseStepDeletesUploadFiles) {
    // Declared outside the block and filled with copies of the names, because the entries and
    // their strings are gone when the files are looked for again.
    std::vector<std::string> paths;
    {
        Request request(upload("f", "a", "one") + upload("g", "b", "two") + kEnd);
        ASSERT_EQ(req_parse_multipart(), PARSE_OK);
        for (const FormEntry* entry : entries()) paths.emplace_back(entry->tempFileName);
        ASSERT_EQ(paths.size(), 2u);
        for (const std::string& path : paths) EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    }
    for (const std::string& path : paths) EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
}

TEST(Multipart, AppendsBehindExistingEntries) {
    Request request(field("b", "2") + kEnd);
    // Has to follow the constructor, which empties the entry list. The 3 is the length of "a=1".
    ASSERT_EQ(req_parse_urlencoded("a=1", 3), PARSE_OK);
    ASSERT_EQ(req_parse_multipart(), PARSE_OK);
    std::vector<const FormEntry*> list = entries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0]->name, "a");
    EXPECT_STREQ(list[1]->name, "b");
}

TEST(Multipart, UnfinishedUploadLeavesNoFile) {
    std::string marker = unique_marker();
    // The headers are complete and the data has begun when the input ends, so the upload was under
    // way. Its entry must not appear, while "a" from before it stays.
    Request request(field("a", "1") + "--XyZ\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n" +
                    marker + " and no boundary");
    EXPECT_EQ(req_parse_multipart(), PARSE_IO);
    expect_entries({{"a", "1"}});
    EXPECT_EQ(stray_uploads(marker), std::vector<std::string>{});
}

// Sweeps allocation failure over every allocation of a parse with fields and
// uploads: each failure gives PARSE_NO_MEMORY, leaves only whole records of
// earlier parts and no file of the failing part; then the parse succeeds.
TEST(Multipart, AllocationFailureAtEachStepLeavesOnlyCompleteRecords) {
    std::string marker = unique_marker();
    // The marker is part of every upload's data, so a file left behind by any of them can be
    // recognised by its contents.
    std::string big = marker + pattern_bytes(600);
    Request request(field("a", "1") + upload("f", "x.bin", marker + "-upload") + field("b", big) +
                    upload("g", "y.bin", marker) + kEnd);
    const std::vector<Field> all = {{"a", "1"},
                                    {"f", marker + "-upload", "x.bin", "application/octet-stream"},
                                    {"b", big},
                                    {"g", marker, "y.bin", "application/octet-stream"}};
    long failures = 0;
    // The number of allocations is not known beforehand. The loop raises nth until it lies beyond
    // the last one, nothing fails any more and the parse returns PARSE_OK.
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        request.rewind();
        req_alloc_fail_at(nth);
        ParseResult result = req_parse_multipart();
        // Switched off before anything else runs, so that neither the checks nor the release in
        // the next rewind() meet the injected failure.
        req_alloc_fail_at(0);
        if (result == PARSE_OK) break;
        ++failures;
        ASSERT_EQ(result, PARSE_NO_MEMORY);
        expect_only_earlier_records(all, marker);
        // Bounds the loop, which would otherwise run on for ever if the parse kept failing.
        ASSERT_LT(nth, 1000) << "the parse never succeeds";
    }
    // If no allocation went through the injection, the first round would already succeed and the
    // sweep would have tested nothing.
    EXPECT_GT(failures, 0);
    // The loop is left before another rewind(), so these are the entries of the parse that
    // succeeded.
    expect_entries(all);
}

// The same sweep over a body whose long field values are kept in the buffer
// they were read into, between short ones that are copied.
TEST(Multipart, AllocationFailureAroundLongValuesLeavesOnlyCompleteRecords) {
    std::string marker = unique_marker();
    const std::string longValue = marker + pattern_bytes(20000);
    // The last value ends in a CR LF of its own, directly followed by the one of the delimiter;
    // only the second may be removed.
    Request request(field("a", "1") + field("b", longValue) + field("c", "3") + upload("f", "x.bin", longValue) +
                    field("d", longValue + "\r\n") + kEnd);
    const std::vector<Field> all = {{"a", "1"},
                                    {"b", longValue},
                                    {"c", "3"},
                                    {"f", longValue, "x.bin", "application/octet-stream"},
                                    {"d", longValue + "\r\n"}};
    req_alloc_fail_at(0);
    // A first parse without failures, to learn how many allocations there are to go through.
    ASSERT_EQ(req_parse_multipart(), PARSE_OK);
    const long allocations = req_alloc_calls();
    size_t mostBuilt = 0;
    // Runs over the known count and not up to the first success, because here a parse may succeed
    // although one of its allocations failed, and the later ones would then never be tried.
    for (long nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        request.rewind();
        req_alloc_fail_at(nth);
        ParseResult result = req_parse_multipart();
        req_alloc_fail_at(0);
        if (result == PARSE_OK) {
            // A buffer that could not be trimmed: the same entries.
            expect_entries(all);
            continue;
        }
        ASSERT_EQ(result, PARSE_NO_MEMORY);
        size_t built = expect_only_earlier_records(all, marker);
        // Keeps the largest number of records present at a failure. Of the five entries it must
        // reach four, which proves that a failure also struck while the last one was being built.
        mostBuilt = std::max(mostBuilt, built);
    }
    // The last round may have ended in a failure, so the parse is repeated once more with
    // injection off to show that nothing of it lingers.
    request.rewind();
    ASSERT_EQ(req_parse_multipart(), PARSE_OK);
    // The last long value needs memory of its own after all other entries.
    EXPECT_EQ(mostBuilt, all.size() - 1);
    expect_entries(all);
}

}  // namespace
