/*
 * Identifies a file by device and inode together, since inode numbers are unique only within one
 * device.
 */
#include "store/file_identity.hpp"

#include <sys/stat.h>

namespace kestrum::store {

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace kestrum::store
