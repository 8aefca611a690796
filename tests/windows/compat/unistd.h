// mingw's unistd.h lacks pread, which the log capture reads its file with.
#pragma once
#include_next <unistd.h>

#include <io.h>
#include <windows.h>

inline ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    DWORD got = 0;
    if (!ReadFile(h, buffer, static_cast<DWORD>(count), &got, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<ssize_t>(got);
}
