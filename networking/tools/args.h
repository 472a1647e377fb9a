#pragma once
// Command line of the tool: a command, positional words and `--name value` options,
// some of which may repeat (--bootstrap, --subscribe, --publish).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace networking::tools {

struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> options;
    std::vector<std::string> flags;  // options without a value (--no-mdns, --summary)
    int log_level = 3;

    bool has(const std::string& name) const { return options.contains(name); }
    // The last value given for `name`, or `fallback`.
    std::string value(const std::string& name, const std::string& fallback = {}) const;
    // Every value given for `name`, in order.
    std::vector<std::string> values(const std::string& name) const;
    bool flag(const std::string& name) const;
    // A decimal option, `fallback` when absent, nothing when malformed.
    std::optional<std::uint64_t> number(const std::string& name, std::uint64_t fallback) const;
};

// Options named in `value_less` take no value. Nothing when an option lacks its value.
std::optional<Args> parse_args(const std::vector<std::string>& argv,
                               const std::vector<std::string>& value_less);

}  // namespace networking::tools
