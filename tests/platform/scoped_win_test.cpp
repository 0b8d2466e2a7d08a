// The handle owners: a move hands the handle over without closing it, the last owner closes it.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/win/scoped.h"

using namespace tavrin;

namespace {

using namespace platform::win;

// The flags are thrown away; the call fails on a closed handle, and that is the answer. Handle
// values get reused, so this has to be asked before anything else opens a handle.
bool kernelOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags);
}

// Every output is null as only the status matters: the query fails on a closed key.
bool keyOpen(HKEY k) {
  return RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr) == ERROR_SUCCESS;
}

bool internetOpen(HINTERNET h) {
  DWORD_PTR context = 0;
  DWORD size = sizeof context;
  return WinHttpQueryOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, &size);
}

// A failed open comes back as null, which moveThenRelease reports through its first assertion.
HKEY openSoftwareKey() {
  HKEY k = nullptr;
  return RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &k) == ERROR_SUCCESS ? k : nullptr;
}

// Moves the handle through two owners, then lets the last one go; on the way, what is open.
template <class Owner>
void moveThenRelease(typename Owner::pointer raw, bool (*isOpen)(typename Owner::pointer)) {
  ASSERT_TRUE(raw);
  ASSERT_TRUE(isOpen(raw));
  {
    Owner first(raw);
    Owner second(std::move(first));
    // The source has to be empty, or its destructor would close the same handle a second time.
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    // Starts empty, so this hand-over goes through move assignment where the one before used the
    // move constructor.
    Owner third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(third.get(), raw);
    // Asked inside the block, since third closes the handle at the brace below.
    EXPECT_TRUE(isOpen(raw)) << "a move closed the handle";
  }
  EXPECT_FALSE(isOpen(raw)) << "the last owner left the handle open";
}

TEST(ScopedOwners, AMoveLeavesTheSourceEmptyAndTheLastOwnerCloses) {
  struct Case {
    const char* owner;
    std::function<void()> check;
  } cases[] = {
      {"ScopedHandle", [] { moveThenRelease<ScopedHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr), kernelOpen); }},
      {"ScopedKey", [] { moveThenRelease<ScopedKey>(openSoftwareKey(), keyOpen); }},
      {"ScopedInternet",
       [] {
         moveThenRelease<ScopedInternet>(WinHttpOpen(L"TavrinTest", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                     WINHTTP_NO_PROXY_BYPASS, 0),
                                         internetOpen);
       }},
      {"closeNow",
       [] {
         // The raw value is kept aside because h no longer has it after closeNow, and kernelOpen
         // needs it.
         HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
         ASSERT_TRUE(raw);
         ScopedHandle h(raw);
         EXPECT_TRUE(closeNow(h));
         EXPECT_FALSE(h);
         EXPECT_FALSE(kernelOpen(raw));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    c.check();
  }
}

}  // namespace
