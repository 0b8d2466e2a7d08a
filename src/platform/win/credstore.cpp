// The Windows Credential Manager: generic credentials persisted for the local machine.
#include <windows.h>
#include <wincred.h>

#include "platform/credstore.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

// Holds no state of its own: each call widens the target to UTF-16 and goes straight to the
// Windows API, and a failure comes back as an error naming the target.
class WinCredentialStore : public CredentialStore {
 public:
  common::Result<std::string> read(const std::string& target) override {
    std::wstring name = win::widen(target);
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred))
      return common::fail(win::lastError("credential " + target));
    win::ScopedCredential owner(cred);  // freed on return, after the zeroing
    // The blob carries a length and no terminator, so the size is passed and zero bytes inside the
    // secret survive.
    std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    // Wipes the buffer Windows allocated; a plain memset just before the free could be optimised
    // away. The returned copy is the caller's to protect.
    SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    return secret;
  }

  common::Result<void> write(const std::string& target, const std::string& userName,
                             const std::string& secret) override {
    // A secret of exactly the limit still passes.
    if (secret.size() > MaxCredentialSecret)
      return common::fail("credential " + target + ": secret of " + std::to_string(secret.size()) +
                          " bytes exceeds the limit of " + std::to_string(MaxCredentialSecret));
    // Both strings must outlive CredWriteW, since cred only points into their buffers.
    std::wstring name = win::widen(target);
    std::wstring user = win::widen(userName);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = name.data();
    cred.UserName = user.data();
    // The token's bytes exactly: no terminator, no encoding.
    cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
    cred.CredentialBlob = secret.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // Flags of 0 replace the whole credential if the target already has one.
    if (!CredWriteW(&cred, 0)) return common::fail(win::lastError("credential " + target));
    return {};
  }

  common::Result<void> remove(const std::string& target) override {
    std::wstring name = win::widen(target);
    // Removing a target that does not exist is reported as an error too.
    if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) return common::fail(win::lastError("credential " + target));
    return {};
  }
};

}  // namespace

CredentialStore& systemCredentialStore() {
  static WinCredentialStore store;
  return store;
}

}  // namespace tavrin::platform
