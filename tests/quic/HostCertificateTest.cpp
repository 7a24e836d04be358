// The per-run host certificate: its contents as the QUIC layer and peers see
// them, and its key, which lives in memory only.
#include "quic/HostCertificate.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <type_traits>

#include "platform/Text.h"
#include "quic/HostCertTestSupport.h"

using namespace quic;

using namespace hostcert_test;

namespace {

struct CrtDeleter {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

Crt Parse(const std::string& pem, gnutls_x509_crt_fmt_t format = GNUTLS_X509_FMT_PEM) {
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) != 0)
        return nullptr;
    Crt crt(raw);
    const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                              static_cast<unsigned>(pem.size())};
    if (gnutls_x509_crt_import(raw, &data, format) != 0)
        return nullptr;
    return crt;
}

struct AltName {
    int type;
    std::string value;
    bool operator==(const AltName&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AltName& name) {
    return out << "{" << name.type << ", " << ::testing::PrintToString(name.value) << "}";
}

std::vector<AltName> AltNames(gnutls_x509_crt_t crt) {
    std::vector<AltName> names;
    for (unsigned index = 0;; ++index) {
        std::array<char, 512> buffer{};
        size_t size = buffer.size();
        unsigned critical = 0;
        const int type =
            gnutls_x509_crt_get_subject_alt_name(crt, index, buffer.data(), &size, &critical);
        if (type < 0)
            break;
        EXPECT_EQ(critical, 0u);
        names.push_back({type, std::string(buffer.data(), size)});
    }
    return names;
}

AltName Ip(std::initializer_list<unsigned char> bytes) {
    return {GNUTLS_SAN_IPADDRESS, std::string(bytes.begin(), bytes.end())};
}
AltName Dns(const std::string& name) {
    return {GNUTLS_SAN_DNSNAME, name};
}

std::optional<std::string> CommonName(gnutls_x509_crt_t crt) {
    std::array<char, 512> buffer{};
    size_t size = buffer.size();
    if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buffer.data(),
                                      &size) != 0)
        return std::nullopt;
    return std::string(buffer.data(), size);
}

std::string DistinguishedName(gnutls_x509_crt_t crt, bool issuer) {
    gnutls_datum_t dn{};
    if ((issuer ? gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0)
                : gnutls_x509_crt_get_dn3(crt, &dn, 0)) != 0)
        return "<none>";
    std::string text(reinterpret_cast<const char*>(dn.data), dn.size);
    gnutls_free(dn.data);
    return text;
}

bool SelfSignatureVerifies(gnutls_x509_crt_t crt) {
    // Without DO_NOT_ALLOW_SAME a certificate in the trusted list is
    // accepted without its signature being checked.
    unsigned status = ~0u;
    return gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_DO_NOT_ALLOW_SAME, &status) == 0 &&
           status == 0;
}

std::string KeyId(gnutls_x509_crt_t crt) {
    std::array<unsigned char, 64> id{};
    size_t size = id.size();
    EXPECT_EQ(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, id.data(), &size), 0);
    return std::string(reinterpret_cast<char*>(id.data()), size);
}

std::string PrivateKeyId(const std::string& pem) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                              static_cast<unsigned>(pem.size())};
    std::array<unsigned char, 64> id{};
    size_t size = id.size();
    const bool ok =
        gnutls_x509_privkey_import(key, &data, GNUTLS_X509_FMT_PEM) == 0 &&
        gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id.data(), &size) == 0;
    gnutls_x509_privkey_deinit(key);
    return ok ? std::string(reinterpret_cast<char*>(id.data()), size) : std::string();
}

std::string Serial(gnutls_x509_crt_t crt) {
    std::array<char, 64> serial{};
    size_t size = serial.size();
    EXPECT_EQ(gnutls_x509_crt_get_serial(crt, serial.data(), &size), 0);
    return std::string(serial.data(), size);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t FileCount(const std::filesystem::path& directory) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); ++it)
        ++count;
    return count;
}

std::uint32_t TickNow() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

TEST(HostCertificate, CarriesSubjectNamesInOrderAndExactlyOneDay) {
    ScopedKeyStore store;
    const std::vector<std::string> names = {"203.0.113.7", "2001:db8::7", "192.168.1.20",
                                            "127.0.0.1"};
    const std::time_t before = std::time(nullptr);
    auto certificate = CreateHostCertificate(names);
    const std::time_t after = std::time(nullptr);
    ASSERT_NE(certificate, nullptr);
    auto crt = Parse(certificate->certificatePem);
    ASSERT_NE(crt, nullptr);

    EXPECT_EQ(gnutls_x509_crt_get_version(crt.get()), 3);
    EXPECT_EQ(CommonName(crt.get()), "203.0.113.7");
    EXPECT_EQ(DistinguishedName(crt.get(), false), "CN=203.0.113.7");
    EXPECT_EQ(DistinguishedName(crt.get(), true), "CN=203.0.113.7");
    EXPECT_EQ(
        AltNames(crt.get()),
        (std::vector<AltName>{Ip({203, 0, 113, 7}),
                              Ip({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}),
                              Ip({192, 168, 1, 20}), Ip({127, 0, 0, 1})}));

    const std::time_t start = gnutls_x509_crt_get_activation_time(crt.get());
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.get()) - start, 86400);

    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), GNUTLS_PK_ECDSA);
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x{}, y{};
    ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x, &y), 0);
    gnutls_free(x.data);
    gnutls_free(y.data);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.get()), GNUTLS_SIGN_ECDSA_SHA256);
    EXPECT_TRUE(SelfSignatureVerifies(crt.get()));
    EXPECT_EQ(PrivateKeyId(certificate->privateKeyPem), KeyId(crt.get()));

    // The verification above is meaningful: one flipped signature bit fails it.
    gnutls_datum_t der{};
    ASSERT_EQ(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der), 0);
    std::string tampered(reinterpret_cast<char*>(der.data), der.size);
    gnutls_free(der.data);
    tampered[tampered.size() - 3] ^= 0x01;
    auto broken = Parse(tampered, GNUTLS_X509_FMT_DER);
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(SelfSignatureVerifies(broken.get()));

    // Every run gets a fresh key and serial.
    const std::string firstSerial = Serial(crt.get());
    const std::string firstKey = KeyId(crt.get());
    certificate.reset();
    auto second = CreateHostCertificate(names);
    ASSERT_NE(second, nullptr);
    auto secondCrt = Parse(second->certificatePem);
    ASSERT_NE(secondCrt, nullptr);
    EXPECT_EQ(firstSerial.size(), 16u);
    EXPECT_NE(Serial(secondCrt.get()), firstSerial);
    EXPECT_NE(KeyId(secondCrt.get()), firstKey);
}

TEST(HostCertificate, NonAddressNamesBecomeDnsEntriesAndEmptyNamesAreLeftOut) {
    ScopedKeyStore store;
    {
        // No public addresses known: no common name, only the usable names.
        const std::vector<std::string> names = {"", "", "10.1.2.3", "127.0.0.1"};
        auto certificate = CreateHostCertificate(names);
        ASSERT_NE(certificate, nullptr);
        auto crt = Parse(certificate->certificatePem);
        ASSERT_NE(crt, nullptr);
        EXPECT_EQ(CommonName(crt.get()), std::nullopt);
        EXPECT_EQ(AltNames(crt.get()),
                  (std::vector<AltName>{Ip({10, 1, 2, 3}), Ip({127, 0, 0, 1})}));
        EXPECT_TRUE(SelfSignatureVerifies(crt.get()));
    }
    {
        // A reply that is no address is a name, and is never parsed as a DN.
        const std::vector<std::string> names = {"a,O=Evil+CN=x", "host.example", "::1", "1.2.3",
                                                "10.0.0.256"};
        auto certificate = CreateHostCertificate(names);
        ASSERT_NE(certificate, nullptr);
        auto crt = Parse(certificate->certificatePem);
        ASSERT_NE(crt, nullptr);
        // GnuTLS shows the special characters of the one value escaped.
        EXPECT_EQ(CommonName(crt.get()), "a\\,O=Evil\\+CN=x");
        std::array<char, 64> organisation{};
        size_t size = organisation.size();
        EXPECT_NE(gnutls_x509_crt_get_dn_by_oid(crt.get(), GNUTLS_OID_X520_ORGANIZATION_NAME, 0, 0,
                                                organisation.data(), &size),
                  0);
        EXPECT_EQ(AltNames(crt.get()),
                  (std::vector<AltName>{Dns("a,O=Evil+CN=x"), Dns("host.example"),
                                        Ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                        Dns("1.2.3"), Dns("10.0.0.256")}));
    }
    {
        // Garbage from the address service still gives a certificate.
        const std::string longName = "\xc3\xa9" + std::string(300, 'a');
        const std::vector<std::string> names = {longName, "bad\xff",
                                                "b\xc3\xbc"
                                                "cher.example",
                                                "ok.example"};
        auto certificate = CreateHostCertificate(names);
        ASSERT_NE(certificate, nullptr);
        auto crt = Parse(certificate->certificatePem);
        ASSERT_NE(crt, nullptr);
        EXPECT_EQ(CommonName(crt.get()), longName.substr(0, 253));
        EXPECT_EQ(AltNames(crt.get()),
                  (std::vector<AltName>{Dns("xn--bcher-kva.example"), Dns("ok.example")}));
    }
    EXPECT_EQ(CreateHostCertificate({}), nullptr);
    EXPECT_EQ(FileCount(store.KeyDirectory()), 0u);
}

TEST(HostCertificate, KeyIsNamedPerRunAndNeverWrittenToDisk) {
    ScopedKeyStore store;
    const std::vector<std::string> names = {"127.0.0.1"};
    const std::uint32_t before = TickNow();
    auto certificate = CreateHostCertificate(names);
    const std::uint32_t after = TickNow();
    ASSERT_NE(certificate, nullptr);
    // Named after the millisecond tick count of its creation.
    const std::string keyName = platform::ToUtf8(certificate->keyName);
    std::smatch number;
    ASSERT_TRUE(std::regex_match(keyName, number, std::regex("WebTransportKey_([0-9]+)")))
        << keyName;
    const auto tick = static_cast<std::uint32_t>(std::stoul(number[1].str()));
    EXPECT_LE(tick - before, after - before);

    EXPECT_NE(certificate->privateKeyPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    // The QUIC layer takes the key from memory: nothing is stored for it.
    EXPECT_FALSE(std::filesystem::exists(store.KeyDirectory()));
    certificate.reset();
    EXPECT_FALSE(std::filesystem::exists(store.KeyDirectory()));
}

TEST(HostCertificate, AKeyFileOfAnEarlierReleaseIsNoObstacleAndIsLeftAlone) {
    ScopedKeyStore store;
    std::filesystem::create_directories(store.KeyDirectory());
    const auto earlier = store.KeyDirectory() / "WebTransportKey_4242.pem";
    std::ofstream(earlier) << "earlier run";
    const std::vector<std::string> names = {"127.0.0.1"};
    EXPECT_NE(CreateHostCertificate(names, L"WebTransportKey_4242"), nullptr);
    EXPECT_EQ(ReadFile(earlier), "earlier run");
    EXPECT_EQ(FileCount(store.KeyDirectory()), 1u);
}

class ProcessHostCertificate : public ::testing::Test {
  protected:
    void TearDown() override { ReleaseHostCertificate(); }
};

TEST_F(ProcessHostCertificate, PreparedFromDiscoveryOnceAndReleasedOnDemand) {
    ScopedKeyStore store;
    LocalHttpServer service(AddressService("203.0.113.7\r\n", "2001:db8::7\n"));
    ASSERT_TRUE(service.Ok());
    ScopedEnvironment url("VTR_ADDRESS_URL", service.BaseUrl());

    EXPECT_TRUE(GetCertificate().Empty());
    PrepareHostCertificate();
    const HostCredential credential = GetCertificate();
    ASSERT_FALSE(credential.Empty());
    auto crt = Parse(credential.certificatePem);
    ASSERT_NE(crt, nullptr);
    EXPECT_EQ(CommonName(crt.get()), "203.0.113.7");
    const auto names = AltNames(crt.get());
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), Ip({203, 0, 113, 7}));
    EXPECT_EQ(names[1], Ip({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}));
    EXPECT_EQ(names.back(), Ip({127, 0, 0, 1}));
    EXPECT_EQ(FileCount(store.KeyDirectory()), 0u);

    // A second preparation neither asks again nor replaces the certificate.
    PrepareHostCertificate();
    EXPECT_EQ(GetCertificate().certificatePem, credential.certificatePem);
    EXPECT_EQ(service.Count("/ip.php"), 1);
    EXPECT_EQ(service.Count("/ip6.php"), 1);

    ReleaseHostCertificate();
    EXPECT_TRUE(GetCertificate().Empty());
    EXPECT_EQ(FileCount(store.KeyDirectory()), 0u);
    ReleaseHostCertificate();  // harmless when nothing is left
}

TEST_F(ProcessHostCertificate, MachineWithoutIpv6StillGetsCertificate) {
    ScopedKeyStore store;
    LocalHttpServer service(AddressService("198.51.100.2\n", ""));
    ASSERT_TRUE(service.Ok());
    ScopedEnvironment url("VTR_ADDRESS_URL", service.BaseUrl());
    PrepareHostCertificate();
    auto crt = Parse(GetCertificate().certificatePem);
    ASSERT_NE(crt, nullptr);
    const auto names = AltNames(crt.get());
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), Ip({198, 51, 100, 2}));
    EXPECT_EQ(names.back(), Ip({127, 0, 0, 1}));
    for (const auto& name : names)
        EXPECT_EQ(name.value.size() == 4 || name.value.size() == 16, true);
}

TEST_F(ProcessHostCertificate, KilledRunLeavesNoKeyBehind) {
    ScopedKeyStore store;
    // Nothing listens there: the discovery fails fast and the run goes on.
    ScopedEnvironment url("VTR_ADDRESS_URL", "http://127.0.0.1:1");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PrepareHostCertificate();
        const char created = GetCertificate().Empty() ? 'n' : 'y';
        (void)::write(ready[1], &created, 1);
        ::pause();  // killed here, with no chance to clean up
        std::_Exit(3);
    }
    ::close(ready[1]);
    char created = 0;
    ASSERT_EQ(::read(ready[0], &created, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(created, 'y');
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(FileCount(store.KeyDirectory()), 0u);
    EXPECT_FALSE(std::filesystem::exists(store.KeyDirectory()));
}
