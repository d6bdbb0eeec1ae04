#include "pelorix/protocol/ssh/keys.h"

#include <gtest/gtest.h>

#include <set>

namespace pelorix::protocol::ssh {
namespace {

// Made with ssh-keygen for these tests only.
constexpr const char* kEd25519Pub =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBqONVRQYJdj/xarSf+/Bk6kDd89S3rfQ3lD8jc2DDzf c@h";
constexpr const char* kEcdsaPub =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBFYwMBYdBH9PujvnMeBh0DmI/"
    "vv+FTVKmSxv6Po7KwEWNLUuk17vGq6MMXzNNzTNf2AaL5RRxQLav8MZVoH2JvA= root@vm";
constexpr const char* kEd25519 = R"(-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW
QyNTUxOQAAACAajjVUUGCXY/8Wq0n/vwZOpA3fPUt630N5Q/I3Ngw83wAAAIigLsyMoC7M
jAAAAAtzc2gtZWQyNTUxOQAAACAajjVUUGCXY/8Wq0n/vwZOpA3fPUt630N5Q/I3Ngw83w
AAAEBmSp/2qGVkVf5xOFFs/lNohG85pkZ1PR9pI24al/e6dRqONVRQYJdj/xarSf+/Bk6k
Dd89S3rfQ3lD8jc2DDzfAAAAA2NAaAEC
-----END OPENSSH PRIVATE KEY-----
)";
constexpr const char* kEd25519Encrypted = R"(-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABBTwm5bYe
YJFcH+evFcR4OjAAAAEAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIHpi8UBmRRoPY6fA
mJl2zfQna01BQjcdVPn6r4TpYtUbAAAAkD3qO8pRk71ZXUmh6ZiLqaMptzkfcqHEzrO9HD
IrAqcHBxEJLsABNNrFBIe6FMAmcA7pklUdGOzTUH2Dxo7S7UPx8b2+fdOO62BmAV4p7TJ9
XO5PeIioDBQz9L8UbkslgrgQMPUqGQ6MFuRm3z6URB5dsWDYVH8/fbyOy/+PD3bYKhxTkI
SzCcMrbVsKG16Xyg==
-----END OPENSSH PRIVATE KEY-----
)";  // passphrase "secret"
constexpr const char* kEcdsaPem = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIBXPkiXr4+g46Hcn36Z9uzQUsCfH+TUtnY7Yq5J7SczeoAoGCCqGSM49
AwEHoUQDQgAEVjAwFh0Ef0+6O+cx4GHQOYj++/4VNUqZLG/o+jsrARY0tS6TXu8a
rowxfM03NM1/YBovlFHFAtq/wxlWgfYm8A==
-----END EC PRIVATE KEY-----
)";

TEST(SSHKeysTest, AuthorizedKeyLines) {
  auto ed = ParseAuthorizedKey(kEd25519Pub);
  ASSERT_TRUE(ed) << ed.error().Message();
  EXPECT_EQ(ed->type, "ssh-ed25519");
  EXPECT_EQ(ed->blob.size(), 51u);  // string "ssh-ed25519" and a 32-byte key
  // The comment, options in front and a line end do not change the key.
  const std::string pub(kEd25519Pub);
  const std::string bare = pub.substr(0, pub.rfind(' '));
  for (const std::string& line :
       {bare, bare + "\n", "no-pty,command=\"echo a b\" " + pub, "  " + bare + "  "}) {
    auto k = ParseAuthorizedKey(line);
    ASSERT_TRUE(k) << line << ": " << k.error().Message();
    EXPECT_EQ(*k, *ed) << line;
  }
  EXPECT_EQ(Describe(*ed), bare);
  auto ec = ParseAuthorizedKey(kEcdsaPub);
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec->type, "ecdsa-sha2-nistp256");

  const std::pair<std::string, std::string> bad[] = {
      {"", "ssh: no key found"},
      {"not a key", "ssh: no key found"},
      {"ssh-ed25519", "ssh: no key found"},
      {"ssh-ed25519 !!!", "ssh: illegal base64 data"},
      // The type inside the blob must be the one the line names.
      {"ssh-rsa " + bare.substr(bare.find(' ') + 1), "ssh: key type mismatch: ssh-rsa"},
      {"ssh-ed25519 AAAA", "ssh: short read"},
  };
  for (const auto& [line, error] : bad) {
    auto k = ParseAuthorizedKey(line);
    ASSERT_FALSE(k) << line;
    EXPECT_TRUE(k.error().Message().starts_with(error)) << line << ": " << k.error().Message();
  }
}

TEST(SSHKeysTest, PrivateKeys) {
  struct Case {
    const char* pem;
    const char* passphrase;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {kEd25519, "", nullptr},
      {kEd25519Encrypted, "secret", nullptr},
      {kEd25519Encrypted, "", "ssh: this private key is passphrase protected"},
      {kEcdsaPem, "", nullptr},
      {"", "", "ssh: no key found"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "", "ssh: no key found"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "",
       "ssh: invalid openssh private key format"},
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "",
       "ssh: unsupported or malformed private key"},
  };
  for (const auto& c : cases) {
    auto st = CheckPrivateKey(c.pem, c.passphrase);
    if (!c.error) {
      EXPECT_TRUE(st) << c.pem << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.pem;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// Nineteen texts, versions 7.0 to 7.9 and 8.0 to 8.8, and nothing else.
TEST(SSHKeysTest, ClientVersions) {
  std::mt19937_64 random(1);
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) seen.insert(RandomClientVersion(random));
  std::set<std::string> want;
  for (int d = 0; d <= 9; ++d) want.insert("SSH-2.0-OpenSSH_7." + std::to_string(d));
  for (int d = 0; d <= 8; ++d) want.insert("SSH-2.0-OpenSSH_8." + std::to_string(d));
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace pelorix::protocol::ssh
