// Read-only queries over the decoded form entries: text, numbers, choices,
// presence, repeated names and uploads.
#include "request.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "c_bytes.h"
#include "c_numbers.h"
#include "entry_store.h"
#include "name_index.h"

namespace {

// Lists of more entries than this are searched through the name index.
constexpr size_t kDefaultIndexThreshold = 16;
size_t indexThreshold = kDefaultIndexThreshold;
long nameComparisons = 0;

int compare_names(const char* a, const char* b) {
    ++nameComparisons;
    return std::strcmp(a, b);
}

// An entry and where it stands in the list.
struct Slot {
    FormEntry* entry;
    size_t position;
};

// A long list is searched through an index, built in the entries' store by
// the first lookup that needs it: every entry sorted by name and, within a
// name, by position, so that the entries of a name stand together in input
// order; and the first entry of each name, in input order. A lookup is then a
// binary search instead of a walk from the head, and listing the names one
// pass instead of a comparison with every earlier entry. The index belongs
// to the list it was built for: a list with another head or another last
// entry, or a store that gave memory back since, gets a new one.
struct NameIndex {
    bool built;
    uint64_t generation;
    const FormEntry* head;
    const FormEntry* last;
    const Slot* byName;
    size_t count;
    const Slot* firsts;
    size_t distinct;
};

NameIndex nameIndex{};

bool name_before(const Slot& a, const Slot& b) {
    const int order = compare_names(a.entry->name, b.entry->name);
    return order != 0 ? order < 0 : a.position < b.position;
}

// The index of the current list; null when the list is short (or empty), or
// when no memory can be had for it: lookups then walk the list, with the
// same results.
const NameIndex* name_index() {
    const FormEntry* head = requestEnv.entries;
    if (head == nullptr) return nullptr;
    if (nameIndex.built && nameIndex.generation == req_store_generation() && nameIndex.head == head &&
        nameIndex.last->next == nullptr) {
        return &nameIndex;
    }
    nameIndex.built = false;
    size_t count = 0;
    const FormEntry* last = head;
    for (const FormEntry* entry = head; entry != nullptr; entry = entry->next) {
        ++count;
        last = entry;
        if (count <= indexThreshold && entry->next == nullptr) return nullptr;
    }
    auto rollback = req_store_rollback_guard();
    auto* byName = static_cast<Slot*>(req_store_allocate(count * sizeof(Slot)));
    auto* firsts = byName == nullptr ? nullptr : static_cast<Slot*>(req_store_allocate(count * sizeof(Slot)));
    if (firsts == nullptr) return nullptr;
    rollback.dismiss();
    size_t position = 0;
    for (FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next, ++position) {
        byName[position] = Slot{entry, position};
    }
    std::sort(byName, byName + count, name_before);
    size_t distinct = 0;
    for (size_t at = 0; at < count; ++at) {
        if (at == 0 || compare_names(byName[at - 1].entry->name, byName[at].entry->name) != 0) {
            firsts[distinct++] = byName[at];
        }
    }
    std::sort(firsts, firsts + distinct, [](const Slot& a, const Slot& b) { return a.position < b.position; });
    nameIndex = NameIndex{true, req_store_generation(), head, last, byName, count, firsts, distinct};
    return &nameIndex;
}

// The search of the last lookup: the name it looked for and where it goes
// on, either the entry behind the last match in the list or, for an indexed
// list, the slot behind it in the index. Every lookup starts a new search,
// so nothing ever continues a search across calls.
const char* searchName = nullptr;
FormEntry* searchCursor = nullptr;
const NameIndex* searchIndex = nullptr;
size_t searchSlot = 0;

// Next entry named searchName behind the cursor, or null at the end of the
// list. The cursor moves past each entry before it is compared.
FormEntry* next_match() {
    if (searchIndex != nullptr) {
        if (searchSlot < searchIndex->count &&
            compare_names(searchIndex->byName[searchSlot].entry->name, searchName) == 0) {
            return searchIndex->byName[searchSlot++].entry;
        }
        searchSlot = searchIndex->count;
        return nullptr;
    }
    while (searchCursor != nullptr) {
        FormEntry* entry = searchCursor;
        searchCursor = entry->next;
        if (compare_names(entry->name, searchName) == 0) return entry;
    }
    return nullptr;
}

// First entry named name (the first in list order), or null; leaves the
// search behind the match.
FormEntry* first_match(const char* name) {
    searchName = name;
    searchIndex = name_index();
    if (searchIndex != nullptr) {
        // The first slot whose name does not sort before name.
        size_t low = 0;
        size_t high = searchIndex->count;
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (compare_names(searchIndex->byName[middle].entry->name, name) < 0) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        searchSlot = low;
        return next_match();
    }
    searchCursor = requestEnv.entries;
    return next_match();
}

bool is_line_break(char byte) { return byte == '\r' || byte == '\n'; }

// Copies value into buffer (capacity >= 1) with each run of CR and LF bytes
// replaced by as many LFs as the larger of its CR and LF counts, so CR LF,
// LF CR and a lone CR all become one LF. Writes at most capacity - 1 bytes
// and a terminator. FORM_TRUNCATED when cut, FORM_EMPTY when nothing was
// written, else FORM_OK.
FormResult copy_normalised(const char* value, char* buffer, size_t capacity) {
    const size_t limit = capacity - 1;
    size_t written = 0;
    size_t crs = 0;
    size_t lfs = 0;
    bool truncated = false;
    for (const char* at = value;; ++at) {
        if (*at == '\r') {
            ++crs;
            continue;
        }
        if (*at == '\n') {
            ++lfs;
            continue;
        }
        const size_t run = std::max(crs, lfs);
        const size_t fitting = std::min(run, limit - written);
        std::memset(buffer + written, '\n', fitting);
        written += fitting;
        truncated = truncated || fitting < run;
        crs = lfs = 0;
        if (*at == '\0') break;
        if (written == limit) {
            buffer[written] = '\0';
            return FORM_TRUNCATED;
        }
        buffer[written++] = *at;
    }
    buffer[written] = '\0';
    if (truncated) return FORM_TRUNCATED;
    return written == 0 ? FORM_EMPTY : FORM_OK;
}

// Copies value into buffer (capacity >= 1) without its CR and LF bytes,
// cut and terminated like copy_normalised.
FormResult copy_without_line_breaks(const char* value, char* buffer, size_t capacity) {
    const size_t limit = capacity - 1;
    size_t written = 0;
    for (const char* at = value; *at != '\0'; ++at) {
        if (is_line_break(*at)) continue;
        if (written == limit) {
            buffer[written] = '\0';
            return FORM_TRUNCATED;
        }
        buffer[written++] = *at;
    }
    buffer[written] = '\0';
    return written == 0 ? FORM_EMPTY : FORM_OK;
}

// A new string array of count null slots plus the closing null, or null.
char** new_string_array(size_t count) {
    auto** array = static_cast<char**>(req_malloc((count + 1) * sizeof(char*)));
    if (array != nullptr) std::fill_n(array, count + 1, nullptr);
    return array;
}

FormResult fail_no_memory(char** array, char*** out) {
    if (array != nullptr) req_string_array_free(array);
    *out = nullptr;
    return FORM_NO_MEMORY;
}

// Finds name and checks that its value begins like a number: after spaces,
// tabs, CRs and LFs a digit or sign, or a point when allowPoint. FORM_OK
// with *text set to the whole value, else FORM_NOT_FOUND, FORM_EMPTY or
// FORM_NOT_NUMERIC.
FormResult numeric_text(const char* name, bool allowPoint, const char** text) {
    const FormEntry* entry = first_match(name);
    if (entry == nullptr) return FORM_NOT_FOUND;
    const char* value = entry->value;
    if (value[0] == '\0') return FORM_EMPTY;
    const char first = value[std::strspn(value, " \n\r\t")];
    const bool begins = quadcam::is_digit(first) || first == '+' || first == '-' || (allowPoint && first == '.');
    if (!begins) return FORM_NOT_NUMERIC;
    *text = value;
    return FORM_OK;
}

template <typename Number>
FormResult hold_to_bounds(Number* number, Number lower, Number upper) {
    // A NaN compares false both ways and passes through untouched.
    if (*number < lower) {
        *number = lower;
        return FORM_OUT_OF_RANGE;
    }
    if (*number > upper) {
        *number = upper;
        return FORM_OUT_OF_RANGE;
    }
    return FORM_OK;
}

// Index of the first of count choices equal to value, or -1.
int32_t choice_index(const char* value, const char* const* choices, int32_t count) {
    for (int32_t index = 0; index < count; ++index) {
        if (std::strcmp(value, choices[index]) == 0) return index;
    }
    return -1;
}

FormResult single_choice(const char* name, const char* const* choices, int32_t count, int32_t* out,
                         int32_t defaultIndex) {
    *out = defaultIndex;
    const FormEntry* entry = first_match(name);
    if (entry == nullptr) return FORM_NOT_FOUND;
    const int32_t index = choice_index(entry->value, choices, count);
    if (index < 0) return FORM_NO_SUCH_CHOICE;
    *out = index;
    return FORM_OK;
}

FormResult multiple_choice(const char* name, const char* const* choices, int32_t count, int32_t* marks,
                           int32_t* invalidCount) {
    if (count > 0) std::fill_n(marks, count, 0);
    int32_t invalid = 0;
    bool matched = false;
    for (const FormEntry* entry = first_match(name); entry != nullptr; entry = next_match()) {
        const int32_t index = choice_index(entry->value, choices, count);
        if (index < 0) {
            ++invalid;
        } else {
            marks[index] = 1;
            matched = true;
        }
    }
    *invalidCount = invalid;
    return matched ? FORM_OK : FORM_NOT_FOUND;
}

// True when no entry before entry carries the same name; for a short list
// (or one without an index).
bool first_of_its_name(const FormEntry* entry) {
    for (const FormEntry* earlier = requestEnv.entries; earlier != entry; earlier = earlier->next) {
        if (compare_names(earlier->name, entry->name) == 0) return false;
    }
    return true;
}

// Copies field into buffer, cut to capacity - 1 bytes, terminated when
// capacity >= 1. emptyResult when field is empty, FORM_TRUNCATED when cut.
FormResult bounded_copy(const char* field, char* buffer, int32_t capacity, FormResult emptyResult) {
    const size_t length = std::strlen(field);
    if (capacity >= 1) {
        const size_t copied = std::min(length, static_cast<size_t>(capacity) - 1);
        std::memcpy(buffer, field, copied);
        buffer[copied] = '\0';
    }
    if (length == 0) return emptyResult;
    return length >= static_cast<size_t>(capacity) ? FORM_TRUNCATED : FORM_OK;
}

FormResult file_field(const char* name, char* buffer, int32_t capacity, char* FormEntry::*field,
                      FormResult emptyResult) {
    const FormEntry* entry = first_match(name);
    if (entry == nullptr) {
        if (capacity >= 1) buffer[0] = '\0';
        return FORM_NOT_FOUND;
    }
    return bounded_copy(entry->*field, buffer, capacity, emptyResult);
}

}  // namespace

FormResult req_form_string(const char* name, char* buffer, int32_t capacity) {
    const FormEntry* entry = first_match(name);
    if (capacity <= 0) {
        if (entry == nullptr) return FORM_NOT_FOUND;
        return entry->value[0] == '\0' ? FORM_EMPTY : FORM_TRUNCATED;
    }
    if (entry == nullptr) {
        buffer[0] = '\0';
        return FORM_NOT_FOUND;
    }
    return copy_normalised(entry->value, buffer, static_cast<size_t>(capacity));
}

FormResult req_form_string_no_newlines(const char* name, char* buffer, int32_t capacity) {
    const FormEntry* entry = first_match(name);
    if (capacity <= 0) {
        if (entry == nullptr) return FORM_NOT_FOUND;
        const bool onlyBreaks = entry->value[std::strspn(entry->value, "\r\n")] == '\0';
        return onlyBreaks ? FORM_EMPTY : FORM_TRUNCATED;
    }
    if (entry == nullptr) {
        buffer[0] = '\0';
        return FORM_NOT_FOUND;
    }
    return copy_without_line_breaks(entry->value, buffer, static_cast<size_t>(capacity));
}

FormResult req_form_string_space_needed(const char* name, int32_t* out) {
    const FormEntry* entry = first_match(name);
    if (entry == nullptr) {
        *out = 1;
        return FORM_NOT_FOUND;
    }
    *out = static_cast<int32_t>(std::strlen(entry->value) + 1);
    return FORM_OK;
}

FormResult req_form_string_all(const char* name, char*** out) {
    size_t count = 0;
    for (const FormEntry* entry = first_match(name); entry != nullptr; entry = next_match()) {
        ++count;
    }
    char** values = new_string_array(count);
    if (values == nullptr) return fail_no_memory(nullptr, out);
    size_t slot = 0;
    for (const FormEntry* entry = first_match(name); entry != nullptr; entry = next_match()) {
        const size_t bytes = std::strlen(entry->value) + 1;
        auto* copy = static_cast<char*>(req_malloc(bytes));
        if (copy == nullptr) return fail_no_memory(values, out);
        copy_normalised(entry->value, copy, bytes);
        values[slot++] = copy;
    }
    *out = values;
    return count == 0 ? FORM_NOT_FOUND : FORM_OK;
}

FormResult req_form_entry_names(char*** out) {
    if (const NameIndex* index = name_index()) {
        char** names = new_string_array(index->distinct);
        if (names == nullptr) return fail_no_memory(nullptr, out);
        for (size_t slot = 0; slot < index->distinct; ++slot) {
            char* copy = req_strdup(index->firsts[slot].entry->name);
            if (copy == nullptr) return fail_no_memory(names, out);
            names[slot] = copy;
        }
        *out = names;
        return FORM_OK;
    }
    size_t count = 0;
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next) {
        if (first_of_its_name(entry)) ++count;
    }
    char** names = new_string_array(count);
    if (names == nullptr) return fail_no_memory(nullptr, out);
    size_t slot = 0;
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next) {
        if (!first_of_its_name(entry)) continue;
        char* copy = req_strdup(entry->name);
        if (copy == nullptr) return fail_no_memory(names, out);
        names[slot++] = copy;
    }
    *out = names;
    return FORM_OK;
}

void req_string_array_free(char** array) {
    for (char** slot = array; *slot != nullptr; ++slot) req_free(*slot);
    req_free(array);
}

FormResult req_form_integer(const char* name, int32_t* out, int32_t defaultValue) {
    const char* text = nullptr;
    const FormResult result = numeric_text(name, false, &text);
    if (result != FORM_OK) {
        *out = defaultValue;
        return result;
    }
    *out = req_c_integer(text);
    return FORM_OK;
}

FormResult req_form_integer_bounded(const char* name, int32_t* out, int32_t lower, int32_t upper,
                                    int32_t defaultValue) {
    const FormResult result = req_form_integer(name, out, defaultValue);
    return result == FORM_OK ? hold_to_bounds(out, lower, upper) : result;
}

FormResult req_form_double(const char* name, double* out, double defaultValue) {
    const char* text = nullptr;
    const FormResult result = numeric_text(name, true, &text);
    if (result != FORM_OK) {
        *out = defaultValue;
        return result;
    }
    *out = req_c_double(text);
    return FORM_OK;
}

FormResult req_form_double_bounded(const char* name, double* out, double lower, double upper,
                                   double defaultValue) {
    const FormResult result = req_form_double(name, out, defaultValue);
    return result == FORM_OK ? hold_to_bounds(out, lower, upper) : result;
}

FormResult req_form_single_choice(const char* name, const char* const* choices, int32_t count, int32_t* out,
                                  int32_t defaultIndex) {
    return single_choice(name, choices, count, out, defaultIndex);
}

FormResult req_form_single_choice_alt(const char* name, const char* const* choices, int32_t count, int32_t* out,
                                      int32_t defaultIndex) {
    return single_choice(name, choices, count, out, defaultIndex);
}

FormResult req_form_multiple_choice(const char* name, const char* const* choices, int32_t count, int32_t* marks,
                                    int32_t* invalidCount) {
    return multiple_choice(name, choices, count, marks, invalidCount);
}

FormResult req_form_multiple_choice_alt(const char* name, const char* const* choices, int32_t count,
                                        int32_t* marks, int32_t* invalidCount) {
    return multiple_choice(name, choices, count, marks, invalidCount);
}

FormResult req_form_has_name(const char* name) {
    return first_match(name) != nullptr ? FORM_OK : FORM_NOT_FOUND;
}

FormResult req_form_file_name(const char* name, char* buffer, int32_t capacity) {
    return file_field(name, buffer, capacity, &FormEntry::fileName, FORM_NO_FILE_NAME);
}

FormResult req_form_file_content_type(const char* name, char* buffer, int32_t capacity) {
    return file_field(name, buffer, capacity, &FormEntry::contentType, FORM_NO_CONTENT_TYPE);
}

FormResult req_form_file_size(const char* name, int32_t* out) {
    const FormEntry* entry = first_match(name);
    FormResult result = FORM_OK;
    int32_t size = 0;
    if (entry == nullptr) {
        result = FORM_NOT_FOUND;
    } else if (entry->tempFileName[0] == '\0') {
        result = FORM_NOT_A_FILE;
    } else {
        size = entry->valueLength;
    }
    if (out != nullptr) *out = size;
    return result;
}

FormResult req_form_file_open(const char* name, UploadHandle** out) {
    *out = nullptr;
    const FormEntry* entry = first_match(name);
    if (entry == nullptr) return FORM_NOT_FOUND;
    if (entry->tempFileName[0] == '\0') return FORM_NOT_A_FILE;
    auto* handle = static_cast<UploadHandle*>(req_malloc(sizeof(UploadHandle)));
    if (handle == nullptr) return FORM_NO_MEMORY;
    handle->stream = std::fopen(entry->tempFileName, "rb");
    if (handle->stream == nullptr) {
        req_free(handle);
        return FORM_IO;
    }
    *out = handle;
    return FORM_OK;
}

FormResult req_form_file_read(UploadHandle* handle, char* buffer, int32_t size, int32_t* count) {
    if (handle == nullptr) return FORM_NULL_HANDLE;
    if (size <= 0) return FORM_EOF;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), handle->stream);
    if (got == 0) return FORM_EOF;
    *count = static_cast<int32_t>(got);
    return FORM_OK;
}

FormResult req_form_file_close(UploadHandle* handle) {
    if (handle == nullptr) return FORM_NULL_HANDLE;
    std::fclose(handle->stream);
    req_free(handle);
    return FORM_OK;
}

void req_name_index_threshold(size_t entries) { indexThreshold = entries; }

long req_name_comparisons() { return nameComparisons; }

void req_name_comparisons_reset() { nameComparisons = 0; }
