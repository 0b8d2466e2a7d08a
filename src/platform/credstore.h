#pragma once
// Generic credentials of the system's credential store, by target name: the Windows Credential
// Manager (CRED_TYPE_GENERIC, persisted for the local machine); elsewhere an in-process test
// double with the same rules, shared by the whole process.
#include <cstddef>
#include <string>

#include "common/error.h"

namespace tavrin::platform {

// The largest secret the Credential Manager keeps (CRED_MAX_CREDENTIAL_BLOB_SIZE).
inline constexpr std::size_t MaxCredentialSecret = 2560;

// The project's "not found", the code of the test double's missing entry. The Credential
// Manager's own ERROR_NOT_FOUND (1168, system category) stays as it is; test either with
// isNotFound() (platform/file.h, common/errc.h), which accepts both.
inline constexpr common::errc CredentialNotFound = common::errc::not_found;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret's bytes exactly as written.
  virtual common::Result<std::string> read(const std::string& target) = 0;
  // Creates or overwrites; a secret over MaxCredentialSecret bytes is refused before anything is written.
  virtual common::Result<void> write(const std::string& target, const std::string& userName,
                                     const std::string& secret) = 0;
  virtual common::Result<void> remove(const std::string& target) = 0;
};

// The process's store (thread-safe).
CredentialStore& systemCredentialStore();

}  // namespace tavrin::platform