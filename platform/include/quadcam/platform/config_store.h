#pragma once
// The configuration store of the bus stand-in: a text file `config` in the
// device directory, one key=value a line. Writers serialise on an flock'ed
// `config.lock`, write `config.tmp` and rename it over `config`, so a reader
// sees either the old or the new store, never half of one.

#include <map>
#include <string>
#include <string_view>

namespace quadcam {

using ConfigMap = std::map<std::string, std::string, std::less<>>;

// The store's file name inside the device directory.
inline constexpr const char* kConfigFileName = "config";

// True for a dotted lower-case path: segments of [a-z0-9_] joined by single dots.
bool config_key_valid(std::string_view key);

// True for a single-line value: no CR, LF or NUL.
bool config_value_valid(std::string_view value);

// Reads the whole store of dir into *out (replacing its contents). A missing
// store reads as empty. False with a message in *error on an I/O failure
// (then *out is empty).
bool config_load(const std::string& dir, ConfigMap* out, std::string* error);

// Sets key to value in the store of dir, under the store's lock; a value that
// is already stored is not rewritten. Key and value must be valid. False with
// a message in *error on failure (the store is unchanged then).
bool config_store(const std::string& dir, std::string_view key, std::string_view value, std::string* error);

}  // namespace quadcam
