/*
 * Text reaches the final name only after it is fully written and closed; a failure once the
 * temporary is open removes it and returns an error naming the step. The temporary's name is fixed
 * for a path, so calls for one path must not overlap.
 */
#include "metrics/metrics_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.hpp"

namespace kestrum::metrics {
namespace {

Error systemError(std::string_view step, const std::string& path) {
    return Error{std::string(step) + " " + path + ": " + std::strerror(errno)};
}

}  // namespace

MaybeError replaceFile(const std::string& path, std::string_view text) {
    const std::size_t slash = path.rfind('/');
    // A slash at position 0 means the file sits in the root directory, which needs no creating.
    if (slash != std::string::npos && slash > 0) {
        const std::string directory = path.substr(0, slash);
        // Makes one level only: for /run/a/b.prom, /run must already exist.
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return systemError("mkdir", directory);
    }
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return systemError("open", temporary);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        // A write may take only part of the text, hence the loop; a result of 0 ends it as an
        // error, or it could spin forever.
        if (written <= 0) {
            // Built before the cleanup calls, which may overwrite errno.
            const Error error = systemError("write", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            return error;
        }
        done += static_cast<std::size_t>(written);
    }
    ::fchmod(fd, 0644);  // whatever the umask: the exporter reads it as another user
    if (::close(fd) != 0) {
        const Error error = systemError("close", temporary);
        ::unlink(temporary.c_str());
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const Error error = systemError("rename", temporary);
        ::unlink(temporary.c_str());
        return error;
    }
    return std::nullopt;
}

void MetricsFile::write(std::string_view text) {
    const MaybeError error = replaceFile(path_, text);
    if (error && !failing_) log_.printf("[DNS] Cannot write the metrics file: %v", *error);
    // A success clears the flag, so the next failure is logged again.
    failing_ = error.has_value();
}

}  // namespace kestrum::metrics
