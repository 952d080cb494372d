// Which file a path names, so that a path renamed over or created again can
// be told from the file that was opened through it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrum::store {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The file `path` names now (one stat, links followed); nullopt when it
// names none or cannot be looked at.
std::optional<FileIdentity> identityOf(const std::string& path);

}  // namespace kestrum::store
