#include "networking/tools/key_file.h"

#include "networking/util/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace networking::tools {
namespace {

constexpr std::array<std::uint8_t, 4> kProtobufPrefix{0x08, 0x01, 0x12, 0x40};
constexpr std::size_t kProtobufSize = 4 + 64;
// Nothing valid is longer; a larger file is not a key file.
constexpr std::size_t kMaxKeyFile = 256;

}  // namespace

Result<crypto::Ed25519Keypair> read_key_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorKind::io, "cannot open key file " + path);
    std::vector<std::uint8_t> bytes;
    char c;
    while (in.get(c)) {
        if (bytes.size() >= kMaxKeyFile) {
            wipe(bytes.data(), bytes.size());
            return fail("key file too large: " + path);
        }
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    SecretBytes<32> seed;
    const bool protobuf = bytes.size() == kProtobufSize &&
                          std::equal(kProtobufPrefix.begin(), kProtobufPrefix.end(), bytes.begin());
    if (bytes.size() != 32 && !protobuf) {
        if (!bytes.empty()) wipe(bytes.data(), bytes.size());
        return fail(
            "not an Ed25519 key file (expected a 68-byte protobuf key or a 32-byte seed): " + path);
    }
    std::memcpy(seed.data(), bytes.data() + (protobuf ? 4 : 0), 32);
    auto key = crypto::Ed25519Keypair::from_seed(seed.view());
    // The stored public half must belong to the seed.
    const bool consistent = !protobuf || std::equal(key.public_key().begin(),
                                                    key.public_key().end(), bytes.begin() + 36);
    wipe(bytes.data(), bytes.size());
    if (!consistent) return fail("key file's public key does not match its seed: " + path);
    return key;
}

Result<void> write_key_file(const std::string& path, const crypto::Ed25519Keypair& key) {
    std::array<std::uint8_t, kProtobufSize> out{};
    std::copy(kProtobufPrefix.begin(), kProtobufPrefix.end(), out.begin());
    auto seed = key.seed();
    std::memcpy(out.data() + 4, seed.data(), 32);
    std::memcpy(out.data() + 36, key.public_key().data(), 32);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        wipe(out.data(), out.size());
        return fail(ErrorKind::io, "cannot create key file " + path + ": " + std::strerror(errno));
    }
    const bool written = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::close(fd);
    wipe(out.data(), out.size());
    if (!written) return fail(ErrorKind::io, "cannot write key file " + path);
    return {};
}

}  // namespace networking::tools
