// The settings files are read as they come: both decoders must take any bytes.
#include <cstdint>
#include <string_view>

#include "config/root_settings.hpp"
#include "config/settings_file.hpp"
#include "fuzz_check.hpp"
#include "json/parse.hpp"

namespace {

using kestrum::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    config::Config settings;
    const MaybeError error = config::decodeSettings(input, settings);
    // Text that is no JSON value must leave every setting untouched.
    if (!json::parse(input, {.trailing = json::Trailing::Ignore}).ok())
        check(error.has_value() && settings.BindConfig == config::BindConfig{});

    // The fallback reading only ever replaces these with non-empty text.
    if (auto root = config::decodeRootSettings(input); root.ok()) {
        check(!root->NS1.empty() && !root->NS2.empty() && !root->ServerIP.empty() && !root->Cluster.Role.empty());
    }
    return 0;
}
