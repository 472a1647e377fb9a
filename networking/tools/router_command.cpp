#include "networking/tools/router_command.h"

#include "networking/data_plane/router_config.h"
#include "networking/data_plane/trust.h"
#include "networking/data_plane/zenoh_config.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace networking::tools {
namespace {

namespace fs = std::filesystem;

// Replaces `path` with `text`, readable by `mode`. A symlink in its place is refused
// rather than followed, and the mode is set before any byte lands, so a key never sits
// in a file others could read even if the file existed with a wider mode.
Result<void> write_file(const fs::path& path, std::string_view text, mode_t mode) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return fail(ErrorKind::io, "cannot create " + path.string() + ": " + std::strerror(errno));
    }
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        return fail(ErrorKind::io, "cannot write " + path.string() + ": " + std::strerror(saved));
    }
    return {};
}

// The interfaces of this machine that are up, carry an IP address and are not
// loopback, in the order the system lists them: where sites reach a router run here.
std::vector<std::string> site_interfaces_here() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return names;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (std::find(names.begin(), names.end(), i->ifa_name) == names.end()) {
            names.emplace_back(i->ifa_name);
        }
    }
    ::freeifaddrs(list);
    return names;
}

int fail_with(const std::string& message) {
    std::fprintf(stderr, "tavix-p2p: %s\n", message.c_str());
    return 1;
}

}  // namespace

int run_router_config(const Args& args) {
    if (!args.positional.empty()) {
        std::fprintf(stderr, "tavix-p2p: zenoh-router-config takes no positional arguments\n");
        return 2;
    }
    std::vector<std::string> listen = args.values("listen");
    if (listen.empty()) listen.emplace_back(data_plane::kDefaultRouterListen);
    if (auto ok = data_plane::check_endpoints(listen); !ok) {
        std::fprintf(stderr, "tavix-p2p: %s\n", ok.error().message.c_str());
        return 2;
    }
    const bool inline_key = args.flag("inline-key");
    const bool to_file = args.has("output");

    std::error_code error;
    const fs::path output = to_file ? fs::absolute(args.value("output"), error) : fs::path();
    const fs::path folder = to_file ? output.parent_path() : fs::current_path(error);
    if (error) return fail_with("cannot resolve the output folder: " + error.message());

    auto trust = data_plane::data_plane_trust();
    if (!trust) return fail_with(trust.error().message);

    const data_plane::RouterFiles files{(folder / kRouterCaFile).string(),
                                        (folder / kRouterCertificateFile).string(),
                                        (folder / kRouterKeyFile).string()};
    std::vector<std::string> sites = args.values("site-interface");
    if (sites.empty()) sites = site_interfaces_here();
    if (sites.empty()) {
        return fail_with(
            "no network interface to serve sites on here: name them with --site-interface");
    }
    std::fprintf(stderr, "tavix-p2p: one site per interface: ");
    for (std::size_t i = 0; i < sites.size(); ++i) {
        std::fprintf(stderr, "%s%s", i == 0 ? "" : ", ", sites[i].c_str());
    }
    std::fprintf(stderr, "\n");
    auto text = data_plane::router_config(listen, files, trust->member_name, sites,
                                          inline_key ? &trust->member_key_pem : nullptr);
    if (!text) return fail_with(text.error().message);

    if (auto ok = write_file(files.ca_certificate, trust->ca_certificate_pem, 0644); !ok)
        return fail_with(ok.error().message);
    if (auto ok = write_file(files.certificate, trust->member_certificate_pem, 0644); !ok)
        return fail_with(ok.error().message);
    if (!inline_key) {
        if (auto ok = write_file(files.private_key, trust->member_key_pem.view(), 0600); !ok)
            return fail_with(ok.error().message);
    }
    if (to_file) {
        // With the key inside, the configuration is as secret as the key file.
        if (auto ok = write_file(output, text->view(), inline_key ? 0600 : 0644); !ok)
            return fail_with(ok.error().message);
        std::fprintf(stderr, "tavix-p2p: router configuration in %s\n", output.c_str());
    } else {
        std::fwrite(text->view().data(), 1, text->size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace networking::tools
