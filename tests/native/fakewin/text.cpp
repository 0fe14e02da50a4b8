// Strings between the installer's encodings and the host's: wide strings
// are UTF-16, as on Windows, and UTF-8 on the host.
#include "internal.h"

namespace fake {

std::string Text(LPCSTR text)
{
    return text ? std::string(text) : std::string();
}

// A UTF-16 string as UTF-8; an unpaired surrogate becomes U+FFFD.
static std::string Utf8(LPCWSTR text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; i++) {
        uint32_t c = (uint16_t)text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && (uint16_t)text[i + 1] >= 0xDC00 &&
            (uint16_t)text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint16_t)text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | c >> 6);
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | c >> 12);
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | c >> 18);
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Utf8(LPCWSTR text)
{
    if (!text)
        return std::string();
    size_t length = 0;
    while (text[length])
        length++;
    return Utf8(text, length);
}

// The code points of a UTF-8 string.
static std::vector<uint32_t> CodePoints(const std::string &utf8)
{
    std::vector<uint32_t> points;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char lead = (unsigned char)utf8[i];
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t point = n == 1 ? lead : lead & (0xFF >> (n + 1));
        for (size_t k = 1; k < n && i + k < utf8.size(); k++)
            point = point << 6 | ((unsigned char)utf8[i + k] & 0x3F);
        i += n;
        points.push_back(point);
    }
    return points;
}

std::u16string Utf16(const std::string &utf8)
{
    std::u16string out;
    for (uint32_t point : CodePoints(utf8)) {
        if (point >= 0x10000) {
            out += (char16_t)(0xD800 + ((point - 0x10000) >> 10));
            out += (char16_t)(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out += (char16_t)point;
        }
    }
    return out;
}

std::string Utf16Bytes(const std::string &utf8)
{
    std::string bytes;
    for (char16_t c : Utf16(utf8)) {
        bytes += (char)(c & 0xFF);
        bytes += (char)(c >> 8);
    }
    return bytes;
}

} // namespace fake
