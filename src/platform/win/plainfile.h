#pragma once
// What an opened file handle is, for the files the agent writes in folders others can write.
#include <windows.h>

namespace tavrin::platform::win {

// 0 when `h` (opened with FILE_READ_ATTRIBUTES) is a plain file: no folder, no reparse point (a
// symbolic link or junction opened with FILE_FLAG_OPEN_REPARSE_POINT), and no second name (a hard
// link shares its contents with a file elsewhere). Else why it is not.
inline DWORD notPlainFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return GetLastError();
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return ERROR_CANT_ACCESS_FILE;
  if (info.nNumberOfLinks != 1) return ERROR_CANT_ACCESS_FILE;
  return 0;
}

}  // namespace tavrin::platform::win
