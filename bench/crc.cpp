// The benchmark's CRC-32 alone: the installer's own crc32.cpp over a file
// read into memory, with no mapping and no write around it.
//   crc FILE EXPECTED
// EXPECTED is the file's CRC-32 in hex, which it must give. One untimed
// pass fills the tables and touches every page; then the passes are
// repeated until a tenth of a second has gone, so that a small file's pass
// is not lost in the timer's resolution. Prints the seconds of one pass.
// Status 1: the file cannot be read or the CRC-32 is wrong.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "crc32.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    DWORD length = GetFileSize(file, NULL), done = 0;
    unsigned char *data = (unsigned char *)VirtualAlloc(NULL, length ? length : 1, MEM_COMMIT,
                                                        PAGE_READWRITE);
    if (file == INVALID_HANDLE_VALUE || data == NULL || !ReadFile(file, data, length, &done, NULL) ||
        done != length)
        return 1;
    CloseHandle(file);
    if (PayloadCrc32(data, length) != strtoul(argv[2], NULL, 16))
        return 1;
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    long passes = 0;
    do {
        PayloadCrc32(data, length);
        passes++;
        QueryPerformanceCounter(&now);
    } while (now.QuadPart - start.QuadPart < frequency.QuadPart / 10);
    printf("%.9f\n", (double)(now.QuadPart - start.QuadPart) / frequency.QuadPart / passes);
    return 0;
}
