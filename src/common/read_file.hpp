// Reading whole files. Errors name the operation and the path the way the log
// shows them: "open /home/root/kestrum/users/root.json: no such file or directory".
#pragma once

#include <string>
#include <utility>

#include "common/result.hpp"

namespace kestrum {

// A file opened for reading; closed when destroyed.
class ReadOnlyFile {
public:
    static Result<ReadOnlyFile> open(std::string path);

    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // The rest of the file ("read PATH: is a directory" for a directory).
    Result<std::string> readAll();

private:
    ReadOnlyFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::string path_;
};

Result<std::string> readWholeFile(std::string path);

}  // namespace kestrum
