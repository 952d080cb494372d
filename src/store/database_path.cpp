/*
 * Builds a database's file path inside a given directory and creates directories along with their
 * parents.
 */
#include "store/database_path.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace kestrum::store {

Result<std::string> databaseFilePath(std::string_view directory, std::string_view path) {
    std::string_view name = path;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // "x/b.db/" is "x/b.db" by now and becomes "b.db". With no slash left, the name cannot be
    // absolute, which would make the join below drop the directory.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
        return fail("database path \"" + std::string(path) + "\" names no file");
    }
    std::filesystem::path joined(directory);
    joined /= std::filesystem::path(name);
    return joined.lexically_normal().string();
}

void createDirectories(const std::string& directory, unsigned mode) {
    // Starts at 1 so a leading slash never yields an empty path: "/a/b" makes "/a", then "/a/b".
    for (std::size_t end = 1; end <= directory.size(); ++end) {
        if (end != directory.size() && directory[end] != '/') continue;
        // An existing directory is fine; any other failure shows when the file is opened.
        ::mkdir(directory.substr(0, end).c_str(), static_cast<mode_t>(mode));
    }
}

}  // namespace kestrum::store
