#include "quadcam/platform/config_store.h"

#include "scope_exit.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quadcam {

namespace {

using Fd = UniqueFd;

std::string failure(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

bool read_all(int fd, std::string* text) {
    char chunk[8192];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text->append(chunk, static_cast<size_t>(n));
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Lines without '=' cannot come from this store; they are skipped rather than
// failing every reader over a hand edit. The store is written in key order, so
// each key is placed with the end as its hint: no search of the map.
void parse(std::string_view text, ConfigMap* out) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out->insert_or_assign(out->end(), std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
}

std::string serialise(const ConfigMap& config) {
    std::string text;
    for (const auto& [key, value] : config) {
        text.append(key).append(1, '=').append(value).append(1, '\n');
    }
    return text;
}

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

bool config_key_valid(std::string_view key) {
    if (key.empty() || key.front() == '.' || key.back() == '.') return false;
    char previous = 0;
    for (char c : key) {
        if (c == '.') {
            if (previous == '.') return false;
        } else if (!is_key_char(c)) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool config_value_valid(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool config_load(const std::string& dir, ConfigMap* out, std::string* error) {
    out->clear();
    const std::string path = dir + "/" + kConfigFileName;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return true;
        *error = failure(path, "cannot open");
        return false;
    }
    std::string text;
    if (!read_all(fd.get(), &text)) {
        *error = failure(path, "cannot read");
        return false;
    }
    parse(text, out);
    return true;
}

bool config_store(const std::string& dir, std::string_view key, std::string_view value, std::string* error) {
    const std::string lockPath = dir + "/config.lock";
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        *error = failure(lockPath, "cannot open");
        return false;
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            *error = failure(lockPath, "cannot lock");
            return false;
        }
    }
    // The lock is released when `lock` closes, after the rename.
    ConfigMap config;
    if (!config_load(dir, &config, error)) return false;
    auto found = config.find(key);
    if (found != config.end() && found->second == value) return true;
    config.insert_or_assign(std::string(key), std::string(value));

    const std::string tempPath = dir + "/config.tmp";
    const std::string path = dir + "/" + kConfigFileName;
    Fd temp(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!temp.valid()) {
        *error = failure(tempPath, "cannot create");
        return false;
    }
    // Until the rename the temporary file goes again on any failure.
    ScopeExit removeTemp([&tempPath] { ::unlink(tempPath.c_str()); });
    // A file system may report a full disk only when the file is closed;
    // either way the store stays as it was.
    if (!write_all(temp.get(), serialise(config)) || ::close(temp.release()) != 0) {
        *error = failure(tempPath, "cannot write");
        return false;
    }
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        *error = failure(path, "cannot replace");
        return false;
    }
    removeTemp.dismiss();
    return true;
}

}  // namespace quadcam
