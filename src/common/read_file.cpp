/*
 * Opens a path, reads the descriptor to its end and hands back the bytes or an error text, with
 * one object owning the descriptor throughout. readWholeFile chains the two steps; a caller that
 * treats a failed open differently from a failed read, as loadConfig does, takes them one at a
 * time.
 */
#include "common/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/system_error_text.hpp"

namespace kestrum {

Result<ReadOnlyFile> ReadOnlyFile::open(std::string path) {
    int fd = -1;
    // A signal can interrupt the call before the file is open; that is retried, not reported.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("open " + path + ": " + systemErrorText(errno));
    return ReadOnlyFile(fd, std::move(path));
}

// -1 marks an object that owns nothing, so the source's destructor does not close the descriptor a
// second time.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ReadOnlyFile::readAll() {
    std::string content;
    char buffer[16384];
    // Reading goes on from the descriptor's current offset, so a second call does not return the
    // same content again.
    for (;;) {
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count == 0) return content;
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail("read " + path_ + ": " + systemErrorText(errno));
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

Result<std::string> readWholeFile(std::string path) {
    auto file = ReadOnlyFile::open(std::move(path));
    if (!file) return failWith(std::move(file.error()));
    return file->readAll();
}

}  // namespace kestrum
