// Replays a fuzz corpus through LLVMFuzzerTestOneInput, so the ordinary test
// run (under the sanitizers) covers every checked-in input.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Defined by the fuzz target linked with this main; its return value is not used.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::size_t count = 0;
    auto replay = [&](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses keep this from being read as a function declaration.
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty file is replayed too, with size 0.
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    };
    for (int i = 1; i < argc; ++i) {
        const fs::path path(argv[i]);
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::recursive_directory_iterator(path))
                if (entry.is_regular_file()) replay(entry.path());
        } else if (fs::exists(path)) {
            // A path that does not exist is skipped without a message.
            replay(path);
        }
    }
    std::printf("replayed %zu inputs\n", count);
    // A run that found no input fails, so a mistyped or empty corpus path cannot pass for success.
    return count > 0 ? 0 : 1;
}
