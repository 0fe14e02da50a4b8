#include "patch_file.h"

void Put32(std::string &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes[at + i] = (char)(value >> (8 * i));
}

void Put16(std::string &bytes, size_t at, uint16_t value)
{
    bytes[at] = (char)value;
    bytes[at + 1] = (char)(value >> 8);
}

std::string Image()
{
    std::string image(IMAGE_LENGTH, '\0');
    uint32_t seed = 12345;
    for (size_t i = 0x200; i < IMAGE_LENGTH; i++) {
        seed = seed * 1103515245u + 12345u;
        image[i] = (char)(seed >> 24);
    }
    image.replace(0, 2, "MZ");
    Put32(image, 0x3C, PE_HEADER);
    image.replace(PE_HEADER, 4, std::string("PE\0\0", 4));
    Put16(image, PE_HEADER + 4, 0x14C);
    Put16(image, SECTION_COUNT, 1);
    Put16(image, PE_HEADER + 20, 224);
    Put16(image, PE_HEADER + 22, 0x102);
    Put16(image, OPTIONAL_HEADER, 0x10B);
    Put32(image, HEADERS_SIZE, 0x200);
    Put32(image, DIRECTORY_COUNT, 16);
    image.replace(SECTION_TABLE, 5, ".text");
    Put32(image, FIRST_SECTION_RAW_SIZE, IMAGE_LENGTH - 0x200);
    Put32(image, FIRST_SECTION_RAW_SIZE + 4, 0x200);
    return image;
}

std::string WithEntry(std::string patch, uint32_t offset, uint32_t size)
{
    Put32(patch, CERTIFICATE_ENTRY, offset);
    Put32(patch, CERTIFICATE_ENTRY + 4, size);
    return patch;
}

std::string CertificateTable(size_t length)
{
    std::string table(length, '\xA5');
    Put32(table, 0, (uint32_t)length);
    Put16(table, 4, 0x200);
    Put16(table, 6, 2);
    return table;
}

std::string Signed(const std::string &unsignedPatch)
{
    std::string patch = unsignedPatch + std::string((8 - unsignedPatch.size() % 8) % 8, '\0');
    uint32_t offset = (uint32_t)patch.size();
    return WithEntry(patch, offset, TABLE_LENGTH) + CertificateTable(TABLE_LENGTH);
}
