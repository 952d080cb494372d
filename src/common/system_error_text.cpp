/*
 * Gives fixed texts for the common error numbers, which therefore read the same in any locale, and
 * lowers the C library's text for the others.
 */
#include "common/system_error_text.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kestrum {

std::string systemErrorText(int errorNumber) {
    switch (errorNumber) {
    case ENOENT: return "no such file or directory";
    case EACCES: return "permission denied";
    case EPERM: return "operation not permitted";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ELOOP: return "too many levels of symbolic links";
    case ENAMETOOLONG: return "file name too long";
    case EMFILE: return "too many open files";
    case ENFILE: return "too many open files in system";
    case EIO: return "input/output error";
    case ENOMEM: return "cannot allocate memory";
    case EINVAL: return "invalid argument";
    default: break;
    }
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be in `buffer`.
    std::string text = ::strerror_r(errorNumber, buffer, sizeof buffer);
    // std::tolower is undefined for negative arguments other than EOF, and a byte above 127 is
    // negative where char is signed, hence the detour through unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace kestrum
