#include "networking/tools/args.h"

#include <algorithm>
#include <charconv>

namespace networking::tools {

std::string Args::value(const std::string& name, const std::string& fallback) const {
    auto it = options.find(name);
    return it == options.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> Args::values(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::vector<std::string>{} : it->second;
}

bool Args::flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

std::optional<std::uint64_t> Args::number(const std::string& name, std::uint64_t fallback) const {
    if (!has(name)) return fallback;
    const auto text = value(name);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::optional<Args> parse_args(const std::vector<std::string>& argv,
                               const std::vector<std::string>& value_less) {
    if (argv.empty()) return std::nullopt;
    Args a;
    a.command = argv[0];
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const auto& s = argv[i];
        if (s == "-v") {
            a.log_level = 4;
        } else if (s == "-q") {
            a.log_level = 1;
        } else if (s.starts_with("--")) {
            auto name = s.substr(2);
            if (std::find(value_less.begin(), value_less.end(), name) != value_less.end()) {
                a.flags.push_back(std::move(name));
                continue;
            }
            if (i + 1 >= argv.size()) return std::nullopt;
            a.options[name].push_back(argv[++i]);
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

}  // namespace networking::tools
