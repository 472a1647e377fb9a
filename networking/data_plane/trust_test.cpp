#include "networking/data_plane/trust.h"

#include "networking/crypto/hash.h"
#include "networking/crypto/openssl_ptr.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

namespace {

using namespace networking::data_plane;
using namespace networking::crypto;

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> k{};
    k.fill(fill);
    return k;
}

DataPlaneTrust derive_ok(const std::array<std::uint8_t, 32>& key) {
    auto t = DataPlaneTrust::derive(key);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
    return std::move(*t);
}

X509Ptr parse_cert(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string name_entry(X509_NAME* name, int index) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, index);
    if (e == nullptr) return "<none>";
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Verifies member against ca as OpenSSL's TLS stack would, for one purpose.
int verify(X509* ca, X509* member, int purpose) {
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), member, nullptr);
    X509_STORE_CTX_set_purpose(ctx.get(), purpose);
    if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
    return X509_STORE_CTX_get_error(ctx.get());
}

TEST(DataPlaneTrust, SameKeyGivesSameAuthorityNameAndPortButFreshMember) {
    auto a = derive_ok(key_of(1));
    auto b = derive_ok(key_of(1));
    EXPECT_EQ(a.ca_certificate_pem, b.ca_certificate_pem);
    EXPECT_EQ(a.member_name, b.member_name);
    EXPECT_EQ(a.scouting_port, b.scouting_port);
    EXPECT_NE(a.member_certificate_pem, b.member_certificate_pem);
    EXPECT_NE(a.member_key_pem.view(), b.member_key_pem.view());

    auto other = derive_ok(key_of(2));
    EXPECT_NE(other.ca_certificate_pem, a.ca_certificate_pem);
    EXPECT_NE(other.member_name, a.member_name);
}

TEST(DataPlaneTrust, MemberVerifiesAgainstAnyNodesAuthorityOfTheSameKeyOnly) {
    auto node1 = derive_ok(key_of(7));
    auto node2 = derive_ok(key_of(7));
    auto stranger = derive_ok(key_of(8));
    auto member = parse_cert(node1.member_certificate_pem);
    auto ca_same = parse_cert(node2.ca_certificate_pem);
    auto ca_other = parse_cert(stranger.ca_certificate_pem);
    ASSERT_TRUE(member && ca_same && ca_other);
    for (int purpose : {X509_PURPOSE_SSL_SERVER, X509_PURPOSE_SSL_CLIENT}) {
        EXPECT_EQ(verify(ca_same.get(), member.get(), purpose), X509_V_OK) << purpose;
        EXPECT_NE(verify(ca_other.get(), member.get(), purpose), X509_V_OK) << purpose;
    }
    // A member certificate cannot act as an authority for another member.
    auto member2 = parse_cert(node2.member_certificate_pem);
    EXPECT_NE(verify(member.get(), member2.get(), X509_PURPOSE_SSL_SERVER), X509_V_OK);
}

TEST(DataPlaneTrust, CertificateFields) {
    auto t = derive_ok(key_of(3));
    auto ca = parse_cert(t.ca_certificate_pem);
    auto member = parse_cert(t.member_certificate_pem);
    ASSERT_TRUE(ca && member);

    // Authority: self-signed Ed25519 CA, path length 0, subject CN then O.
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
    EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_ED25519);
    EXPECT_EQ(X509_get_key_usage(ca.get()), KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE);
    EXPECT_EQ(X509_get_extended_key_usage(ca.get()), UINT32_MAX);  // none present
    EXPECT_EQ(X509_get_ext_by_NID(ca.get(), NID_subject_alt_name, -1), -1);
    X509_NAME* ca_subject = X509_get_subject_name(ca.get());
    EXPECT_EQ(X509_NAME_entry_count(ca_subject), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(ca_subject, 0))),
              NID_commonName);
    EXPECT_EQ(name_entry(ca_subject, 0), "Tavix data-plane authority");
    EXPECT_EQ(name_entry(ca_subject, 1), "Tavix");
    EXPECT_EQ(X509_NAME_cmp(ca_subject, X509_get_issuer_name(ca.get())), 0);

    // Member: ECDSA P-256 key, not a CA, both TLS purposes, CN and SAN = member name.
    EXPECT_EQ(X509_check_ca(member.get()), 0);
    EXPECT_TRUE(X509_get_extension_flags(member.get()) & EXFLAG_BCONS);
    EXPECT_EQ(X509_get_key_usage(member.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(member.get()),
              static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    EXPECT_EQ(X509_get_signature_nid(member.get()), NID_ED25519);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(member.get())), EVP_PKEY_EC);
    X509_NAME* subject = X509_get_subject_name(member.get());
    EXPECT_EQ(name_entry(subject, 0), t.member_name);
    EXPECT_EQ(name_entry(subject, 1), "Tavix");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(member.get()), ca_subject), 0);
    EXPECT_EQ(X509_check_host(member.get(), t.member_name.data(), t.member_name.size(), 0, nullptr),
              1);

    // Validity 1970-01-01 .. 9999-12-31 on both.
    for (X509* c : {ca.get(), member.get()}) {
        struct tm from {
        }, to{};
        ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(c), &from), 1);
        ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(c), &to), 1);
        EXPECT_EQ(from.tm_year + 1900, 1970);
        EXPECT_EQ(from.tm_yday, 0);
        EXPECT_EQ(to.tm_year + 1900, 9999);
        EXPECT_EQ(to.tm_mon, 11);
        EXPECT_EQ(to.tm_mday, 31);
    }

    // The key PEM is PKCS#8 and belongs to the member certificate.
    EXPECT_EQ(t.member_key_pem.view().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    BioPtr bio(
        BIO_new_mem_buf(t.member_key_pem.view().data(), static_cast<int>(t.member_key_pem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(member.get(), key.get()), 1);
}

TEST(DataPlaneTrust, MemberNameIsDerivedFromTheAuthorityKey) {
    for (std::uint8_t fill : {0, 9, 255}) {
        auto t = derive_ok(key_of(fill));
        const auto& name = t.member_name;
        ASSERT_EQ(name.size(), 56u);
        EXPECT_EQ(name.rfind("tavix-dataplane-", 0), 0u);
        EXPECT_EQ(name.substr(48), ".invalid");
        for (char c : name.substr(16, 32))
            EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << name;

        auto ca = parse_cert(t.ca_certificate_pem);
        std::array<std::uint8_t, 32> raw{};
        std::size_t len = raw.size();
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(X509_get0_pubkey(ca.get()), raw.data(), &len), 1);
        auto digest = sha256({raw});
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[0]);
        EXPECT_EQ(name.substr(16, 2), hex);
        std::snprintf(hex, sizeof hex, "%02x", digest[15]);
        EXPECT_EQ(name.substr(46, 2), hex);
    }
}

TEST(ScoutingPort, RemaindersAndSkippedPorts) {
    struct Case {
        std::uint32_t word;
        std::uint16_t port;
    };
    const Case cases[] = {
        {0, 20000},    {1, 20001},
        {6999, 26999}, {7000, 20000},
        {2000, 22001}, {7000u * 5 + 2000, 22001},
        {1027, 21028}, {7000u * 3 + 1027, 21028},
        {1999, 21999}, {UINT32_MAX, static_cast<std::uint16_t>(20000 + UINT32_MAX % 7000)},
    };
    for (const auto& c : cases) EXPECT_EQ(scouting_port_from_word(c.word), c.port) << c.word;
    for (std::uint32_t w = 0; w < 7000; ++w) {
        auto p = scouting_port_from_word(w);
        ASSERT_TRUE(p >= 20000 && p <= 26999 && p != 22000 && p != 21027) << w;
    }
    DataPlaneTrust t;
    t.scouting_port = 20000;
    EXPECT_EQ(t.scouting_address(), "224.0.0.224:20000");
}

TEST(ScoutingPort, DerivedPortMatchesTheDigestWord) {
    auto key = key_of(42);
    auto t = derive_ok(key);
    static constexpr std::uint8_t kZero[1] = {0};
    const std::string_view label = "tavix-zenoh-scout-v1";
    auto d =
        sha256({{reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, kZero, key});
    std::uint32_t word = (std::uint32_t(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
    EXPECT_EQ(t.scouting_port, scouting_port_from_word(word));
    EXPECT_EQ(t.scouting_address(), "224.0.0.224:" + std::to_string(t.scouting_port));
}

// Two processes with one cluster key hold byte-identical authority certificates.
TEST(DataPlaneTrust, TwoProcessesDeriveTheSameAuthority) {
    auto derive_in_child = [](std::string* out) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            auto t = DataPlaneTrust::derive(key_of(5));
            std::string msg = t ? t->ca_certificate_pem + t->member_name : "failed";
            (void)!write(fds[1], msg.data(), msg.size());
            _exit(0);
        }
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out->append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    std::string first, second;
    derive_in_child(&first);
    derive_in_child(&second);
    EXPECT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(first, second);
}

}  // namespace
