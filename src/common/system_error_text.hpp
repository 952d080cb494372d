#pragma once

#include <string>

namespace kestrum {

// The system's text for an error number, in lower case: "no such file or
// directory", "permission denied", "is a directory".
std::string systemErrorText(int errorNumber);

}  // namespace kestrum
