#include "networking/data_plane/trust.h"

#include "networking/crypto/cluster_key.h"
#include "networking/crypto/hash.h"
#include "networking/crypto/openssl_ptr.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>

namespace networking::data_plane {
namespace {

using namespace networking::crypto;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RFC 8410 PKCS#8 v1 header of an Ed25519 private key; the 32-byte seed follows.
constexpr std::array<std::uint8_t, 16> kEd25519Pkcs8Header = {
    0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Both certificates are valid for all time: membership is decided by the key, not
// by dates, and nodes may have wrong clocks.
constexpr const char* kNotBefore = "19700101000000Z";
constexpr const char* kNotAfter = "99991231000000Z";

// A: HKDF-SHA256(salt = none, ikm = cluster key, info = label) -> Ed25519 seed.
std::optional<EvpPkeyPtr> derive_authority_key(std::span<const std::uint8_t, 32> cluster_key) {
    SecretBytes<32> seed;
    SecretBytes<48> document;
    EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::nullopt;
    EvpKdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(cluster_key.data()), 32),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<char*>(kAuthorityLabel.data()), kAuthorityLabel.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), seed.data(), seed.size(), params) != 1) return std::nullopt;

    std::copy(kEd25519Pkcs8Header.begin(), kEd25519Pkcs8Header.end(), document.data());
    std::copy(seed.data(), seed.data() + 32, document.data() + kEd25519Pkcs8Header.size());
    // Seed and document are wiped by their destructors on every path out of here;
    // PKCS8_PRIV_KEY_INFO_free clears its copy too.
    const unsigned char* cursor = document.data();
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(document.size())));
    if (!info) return std::nullopt;
    EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
    return key;
}

bool set_serial(X509* cert, std::span<const std::uint8_t> bytes16) {
    std::array<std::uint8_t, 16> serial{};
    std::copy_n(bytes16.begin(), serial.size(), serial.begin());
    serial[0] &= 0x7f;  // positive
    serial[0] |= 0x40;  // and never zero or shortened
    BignumPtr bn(BN_bin2bn(serial.data(), serial.size(), nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_subject(X509* cert, std::string_view common_name) {
    X509_NAME* name = X509_get_subject_name(cert);
    auto add = [&](const char* field, std::string_view value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.data()),
                                          static_cast<int>(value.size()), -1, 0) == 1;
    };
    return add("CN", common_name) && add("O", kOrganization);
}

bool add_extension(X509* issuer, X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool set_common_fields(X509* cert, EVP_PKEY* public_key) {
    return X509_set_version(cert, X509_VERSION_3) == 1 &&
           ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), kNotBefore) == 1 &&
           ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), kNotAfter) == 1 &&
           X509_set_pubkey(cert, public_key) == 1;
}

std::optional<std::string> to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// B: the self-signed authority certificate.
std::optional<X509Ptr> make_authority_certificate(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    std::array<std::uint8_t, 32> raw{};
    std::size_t raw_len = raw.size();
    if (!cert || EVP_PKEY_get_raw_public_key(key, raw.data(), &raw_len) != 1) return std::nullopt;
    // The serial is a function of the key, so every node writes the same certificate.
    static constexpr std::string_view kSerialLabel = "tavix-authority-serial";
    auto serial = sha256({bytes_of(kSerialLabel), raw});
    if (!set_common_fields(cert.get(), key) || !set_serial(cert.get(), serial) ||
        !set_subject(cert.get(), kAuthorityCommonName) ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
        !add_extension(cert.get(), cert.get(), NID_basic_constraints,
                       "critical,CA:TRUE,pathlen:0") ||
        !add_extension(cert.get(), cert.get(), NID_key_usage,
                       "critical,keyCertSign,cRLSign,digitalSignature"))
        return std::nullopt;
    // Ed25519 signs the message itself: no separate digest.
    if (X509_sign(cert.get(), key, nullptr) <= 0) return std::nullopt;
    return cert;
}

// C: "tavix-dataplane-" + hex(SHA-256(authority public key)[0..16]) + ".invalid".
std::optional<std::string> member_name_for(EVP_PKEY* authority_key) {
    std::array<std::uint8_t, 32> raw{};
    std::size_t raw_len = raw.size();
    if (EVP_PKEY_get_raw_public_key(authority_key, raw.data(), &raw_len) != 1 || raw_len != 32)
        return std::nullopt;
    auto digest = sha256({raw});
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(kMemberNamePrefix);
    for (int i = 0; i < 16; ++i) {
        name.push_back(kHex[digest[i] >> 4]);
        name.push_back(kHex[digest[i] & 0xF]);
    }
    name.append(kMemberNameSuffix);
    return name;
}

bool add_dns_name(X509* cert, std::string_view dns_name) {
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!names || !entry || !ia5 ||
        ASN1_STRING_set(ia5, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
        GENERAL_NAME_free(entry);
        ASN1_IA5STRING_free(ia5);
        return false;
    }
    GENERAL_NAME_set0_value(entry, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(names.get(), entry) == 0) {
        GENERAL_NAME_free(entry);
        return false;
    }
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

std::uint16_t scouting_port_from_word(std::uint32_t digest_word) {
    std::uint32_t remainder = digest_word % kScoutingPortSpan;
    // 22000 and 21027 are Syncthing's sync and local-discovery ports, often in use
    // on the same LANs.
    while (remainder == 2000 || remainder == 1027) remainder = (remainder + 1) % kScoutingPortSpan;
    return static_cast<std::uint16_t>(kScoutingPortBase + remainder);
}

std::string DataPlaneTrust::scouting_address() const {
    return std::string(kScoutingGroup) + ":" + std::to_string(scouting_port);
}

Result<DataPlaneTrust> DataPlaneTrust::derive(std::span<const std::uint8_t, 32> cluster_key) {
    using namespace trust_errors;

    // A. Authority key.
    auto authority_key = derive_authority_key(cluster_key);
    if (!authority_key) return fail(std::string(kAuthorityKey));
    EVP_PKEY* ca_key = authority_key->get();

    // B. Authority certificate.
    auto ca_cert = make_authority_certificate(ca_key);
    if (!ca_cert) return fail(std::string(kAuthorityCertificate));
    auto ca_pem = to_pem(ca_cert->get());
    if (!ca_pem) return fail(std::string(kAuthorityCertificate));

    // C. Member name.
    auto member_name = member_name_for(ca_key);
    if (!member_name) return fail(std::string(kAuthorityCertificate));

    // D. Member key and certificate.
    EvpPkeyPtr member_key(EVP_EC_gen("P-256"));
    if (!member_key) return fail(std::string(kMemberKey));
    if (!std::all_of(member_name->begin(), member_name->end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return fail(std::string(kMemberName));

    X509Ptr member(X509_new());
    std::array<std::uint8_t, 16> serial{};
    if (!member || RAND_bytes(serial.data(), serial.size()) != 1 ||
        !set_common_fields(member.get(), member_key.get()) || !set_serial(member.get(), serial) ||
        !set_subject(member.get(), *member_name) ||
        X509_set_issuer_name(member.get(), X509_get_subject_name(ca_cert->get())) != 1 ||
        !add_extension(ca_cert->get(), member.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(ca_cert->get(), member.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_extension(ca_cert->get(), member.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
        !add_dns_name(member.get(), *member_name) || X509_sign(member.get(), ca_key, nullptr) <= 0)
        return fail(std::string(kMemberCertificate));

    auto member_pem = to_pem(member.get());
    if (!member_pem) return fail(std::string(kMemberCertificate));
    // The key PEM goes through secure memory, which OpenSSL clears when freed.
    BioPtr key_bio(BIO_new(BIO_s_secmem()));
    if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), member_key.get(), nullptr, nullptr, 0,
                                             nullptr, nullptr) != 1)
        return fail(std::string(kMemberCertificate));
    char* key_data = nullptr;
    long key_len = BIO_get_mem_data(key_bio.get(), &key_data);

    // E. Scouting port.
    static constexpr std::uint8_t kTerminator[1] = {0};
    auto digest = sha256({bytes_of(kScoutingLabel), kTerminator, cluster_key});
    const std::uint32_t word = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) |
                               (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);

    DataPlaneTrust trust;
    trust.ca_certificate_pem = std::move(*ca_pem);
    trust.member_certificate_pem = std::move(*member_pem);
    trust.member_key_pem = SecretString(std::string(key_data, static_cast<std::size_t>(key_len)));
    trust.member_name = std::move(*member_name);
    trust.scouting_port = scouting_port_from_word(word);
    return trust;
}

Result<DataPlaneTrust> data_plane_trust() {
    return DataPlaneTrust::derive(crypto::PNET_PRESHARED_KEY());
}

}  // namespace networking::data_plane
