/*
 * Exercises the system credential store through its public interface, then on Windows reads an
 * entry back with the Win32 API to check how it is stored. The tests share one store and two fixed
 * target names, so the fixture removes both entries before and after each test. Results are
 * compared byte for byte, since secrets may hold zero bytes.
 */
#include <gtest/gtest.h>

#include "platform/credstore.h"

#ifdef _WIN32
#include <windows.h>
#include <wincred.h>

#include "platform/win/scoped.h"
#endif

using namespace tavrin;

namespace {

const std::string Target = "TavrinTest:credstore";
const std::string Other = "TavrinTest:other";

class CredStore : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  // Removing a missing entry reports an error, which is normal here, so both results are dropped.
  static void clean() {
    (void)platform::systemCredentialStore().remove(Target);
    (void)platform::systemCredentialStore().remove(Other);
  }
  platform::CredentialStore& store_ = platform::systemCredentialStore();
};

TEST_F(CredStore, WritesReadsOverwritesAndRemoves) {
  auto missing = store_.read(Target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::isNotFound(missing.error().code())) << missing.error().message();
#ifdef _WIN32
  // The Credential Manager's own number, kept in the system category.
  EXPECT_EQ(missing.error().code(), std::error_code(ERROR_NOT_FOUND, std::system_category()));
#else
  EXPECT_EQ(missing.error().code(), platform::CredentialNotFound);
#endif

  // The explicit length of 8 keeps the bytes after the embedded zero: three letters, the zero, two
  // letters and a two-byte UTF-8 character.
  std::string exact("tok\0en\xc3\xa9", 8);
  std::string longest(platform::MaxCredentialSecret, 'z');
  // Each write replaces the previous secret, so the short value after the longest one would show
  // leftover bytes.
  for (const std::string& secret : {exact, std::string(), longest, std::string("second")}) {
    ASSERT_TRUE(store_.write(Target, "auth_token", secret)) << secret.size();
    auto back = store_.read(Target);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing to a bool keeps the secret out of the failure output; only its length is printed.
    EXPECT_TRUE(*back == secret) << secret.size();
  }
  ASSERT_TRUE(store_.write(Other, "other", "o"));

  ASSERT_TRUE(store_.remove(Target));
  EXPECT_FALSE(store_.read(Target));
  auto again = store_.remove(Target);
  ASSERT_FALSE(again);
  EXPECT_TRUE(common::isNotFound(again.error().code())) << again.error().message();
  // Removing one target must leave the other's entry in place.
  EXPECT_EQ(store_.read(Other).value_or(""), "o");
}

TEST_F(CredStore, RefusesAnOversizedSecretAndKeepsTheOldOne) {
  ASSERT_TRUE(store_.write(Target, "auth_token", "old"));
  // One byte over the limit; the length accepted above is exactly the limit.
  auto r = store_.write(Target, "auth_token", std::string(platform::MaxCredentialSecret + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(store_.read(Target).value_or(""), "old");
}

#ifdef _WIN32
TEST_F(CredStore, EntryIsAGenericLocalMachineCredential) {
  std::string secret("abc\0def", 7);
  ASSERT_TRUE(store_.write(Target, "auth_token", secret));
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(CredReadW(L"TavrinTest:credstore", CRED_TYPE_GENERIC, 0, &cred)) << GetLastError();
  // CredReadW allocates the buffer, so it gets an owner before an assertion can return early.
  platform::win::ScopedCredential owner(cred);
  EXPECT_EQ(cred->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(std::wstring(cred->TargetName), L"TavrinTest:credstore");
  ASSERT_NE(cred->UserName, nullptr);
  EXPECT_EQ(std::wstring(cred->UserName), L"auth_token");
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize), secret);
  EXPECT_TRUE(cred->Comment == nullptr || *cred->Comment == 0);
  EXPECT_TRUE(cred->TargetAlias == nullptr || *cred->TargetAlias == 0);
  EXPECT_EQ(cred->AttributeCount, 0u);
}
#endif

}  // namespace
