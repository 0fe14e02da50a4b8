// LocatePayload over byte layouts, with no file, drive or platform call: a
// table of patch files built by small helpers, each read through a view
// that nothing readable follows, so a read past a file's end faults. With
// PAYLOAD_LAYOUTS_DIR set, each row also leaves its bytes and the
// installer's answer there, for layouts_agree.py to hold the inspector's
// reading of the same layouts to.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "patch_file.h"
#include "payload.h"

namespace {

const long NOT_FOUND = -1;

struct Layout {
    std::string name;
    std::string bytes;
    size_t payloadLength;
    long payloadAt; // where LocatePayload finds the payload, or NOT_FOUND
};

void PrintTo(const Layout &layout, std::ostream *out)
{
    *out << layout.name;
}

// The bytes at the end of a run of pages with an inaccessible page after
// it, as a mapped file ends.
class GuardedView {
  public:
    explicit GuardedView(const std::string &bytes)
    {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t pages = (bytes.size() + page - 1) / page * page;
        length_ = pages + page;
        base_ = (char *)mmap(NULL, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
        if (base_ == MAP_FAILED)
            abort();
        start_ = base_ + pages - bytes.size();
        memcpy(start_, bytes.data(), bytes.size());
        mprotect(base_, pages, PROT_READ);
        mprotect(base_ + pages, page, PROT_NONE);
    }
    ~GuardedView() { munmap(base_, length_); }
    const uint8_t *Start() const { return (const uint8_t *)start_; }

  private:
    char *base_;
    char *start_;
    size_t length_;
};

// A payload of length bytes, none of them zero unless zeroTail says how
// many of its last bytes are.
std::string Payload(size_t length, size_t zeroTail = 0)
{
    std::string payload;
    for (size_t i = 0; i < length; i++)
        payload += i + zeroTail < length ? (char)('a' + i % 26) : '\0';
    return payload;
}

// Image() with its one section 3 bytes shorter: an image that ends off an
// 8-byte boundary, where the padding depends on where the payload ends and
// not on its length alone.
std::string OddImage()
{
    std::string image = Image();
    image.resize(IMAGE_LENGTH - 3);
    Put32(image, FIRST_SECTION_RAW_SIZE, IMAGE_LENGTH - 0x200 - 3);
    return image;
}

// The zeros that take end to the next multiple of 8.
size_t PaddingAfter(size_t end)
{
    return (end + 7) / 8 * 8 - end;
}

// A patch as a signer leaves it: padding zeros after the payload, then a
// certificate table at the offset entry 4 records.
std::string SignedWith(const std::string &image, const std::string &payload, size_t padding)
{
    std::string patch = image + payload + std::string(padding, '\0');
    return WithEntry(patch, (uint32_t)patch.size(), TABLE_LENGTH) + CertificateTable(TABLE_LENGTH);
}

std::string SignedAfter(const std::string &image, const std::string &payload)
{
    return SignedWith(image, payload, PaddingAfter(image.size() + payload.size()));
}

std::string With16(std::string bytes, size_t at, uint16_t value)
{
    Put16(bytes, at, value);
    return bytes;
}

std::string With32(std::string bytes, size_t at, uint32_t value)
{
    Put32(bytes, at, value);
    return bytes;
}

std::vector<Layout> Layouts()
{
    std::vector<Layout> rows;
    const std::string payload = Payload(16);
    const std::string image = Image();
    const std::string sample = image + payload;
    const std::string signedPatch = SignedAfter(image, payload);
    const long atImageEnd = (long)IMAGE_LENGTH;
    auto atEnd = [](const std::string &bytes, size_t length) {
        return (long)(bytes.size() - length);
    };

    // Every padding length, after an image that ends on an 8-byte boundary
    // and after one that does not; the same payloads unsigned.
    struct {
        const char *name;
        std::string image;
    } images[] = {{"aligned_image", image}, {"odd_image", OddImage()}};
    for (const auto &each : images)
        for (size_t length = 1; length <= 8; length++) {
            std::string bytes = Payload(length);
            size_t padding = PaddingAfter(each.image.size() + length);
            std::string suffix = std::string(each.name) + "_padding_" + std::to_string(padding);
            rows.push_back({"unsigned_" + suffix, each.image + bytes, length,
                            (long)each.image.size()});
            rows.push_back({"signed_" + suffix, SignedAfter(each.image, bytes), length,
                            (long)each.image.size()});
        }
    rows.push_back({"signed_payload_ending_in_zeros", SignedAfter(image, Payload(13, 5)), 13,
                    atImageEnd});

    // Files that are no PE32 image: the payload is their end.
    rows.push_back({"payload_alone", payload, payload.size(), 0});
    rows.push_back({"shorter_than_payload", payload.substr(1), payload.size(), NOT_FOUND});
    rows.push_back({"empty", "", payload.size(), NOT_FOUND});
    for (size_t size = 60; size <= 64; size++) {
        std::string mz = "MZ" + std::string(size - 2, 'z');
        rows.push_back({"mz_of_" + std::to_string(size) + "_bytes", mz, payload.size(),
                        atEnd(mz, payload.size())});
    }
    // Headers that end inside entry 4 hold no certificate table.
    for (size_t cut = 0; cut < 8; cut++) {
        std::string bytes = image.substr(0, CERTIFICATE_ENTRY + cut);
        rows.push_back({"headers_end_" + std::to_string(cut) + "_bytes_into_entry_4", bytes,
                        payload.size(), atEnd(bytes, payload.size())});
    }
    for (uint16_t optionalSize : {128, 132, 135}) {
        // Entry 4 lies beyond an optional header of this size: not read.
        std::string bytes = With16(signedPatch, PE_HEADER + 20, optionalSize);
        rows.push_back({"optional_header_of_" + std::to_string(optionalSize) + "_bytes", bytes,
                        payload.size(), atEnd(bytes, payload.size())});
    }
    std::string fourDirectories = With32(WithEntry(sample, 8, 8), DIRECTORY_COUNT, 4);
    rows.push_back({"no_certificate_entry", fourDirectories, payload.size(),
                    atEnd(fourDirectories, payload.size())});
    rows.push_back({"table_size_zero", WithEntry(sample, 8, 0), payload.size(),
                    atEnd(sample, payload.size())});
    std::string pe32Plus = With16(signedPatch, OPTIONAL_HEADER, 0x20B);
    rows.push_back({"not_pe32", pe32Plus, payload.size(), atEnd(pe32Plus, payload.size())});
    std::string noSignature = signedPatch;
    noSignature[PE_HEADER + 3] = 1;
    rows.push_back({"no_pe_signature", noSignature, payload.size(),
                    atEnd(noSignature, payload.size())});

    // Headers that claim a certificate table but cannot be read whole.
    rows.push_back({"headers_end_with_entry_4",
                    WithEntry(image.substr(0, CERTIFICATE_ENTRY + 8), 0x100, 8), payload.size(),
                    NOT_FOUND});
    rows.push_back({"optional_header_past_end", With16(signedPatch, PE_HEADER + 20, 0xFFFF),
                    payload.size(), NOT_FOUND});
    rows.push_back({"section_table_past_end", With16(signedPatch, SECTION_COUNT, 0xFFFF),
                    payload.size(), NOT_FOUND});
    rows.push_back({"section_past_end", With32(signedPatch, FIRST_SECTION_RAW_SIZE, 0x7FFFFFFF),
                    payload.size(), NOT_FOUND});
    // Raw data whose end, counted in 32 bits, comes round to the image's
    // real end, where the payload lies.
    rows.push_back({"section_wraps",
                    With32(With32(signedPatch, FIRST_SECTION_RAW_SIZE, IMAGE_LENGTH + 0x1000),
                           FIRST_SECTION_RAW_SIZE + 4, 0xFFFFF000u),
                    payload.size(), NOT_FOUND});
    rows.push_back({"headers_size_past_end", With32(signedPatch, HEADERS_SIZE, 0xFFFFFFF0u),
                    payload.size(), NOT_FOUND});
    // An image said to end 16 bytes before 4 GiB, and a payload long enough
    // that its end, counted in 32 bits, comes round to the table's start.
    const uint32_t signedTable = (uint32_t)(IMAGE_LENGTH + payload.size());
    rows.push_back({"headers_size_wraps_to_table",
                    With32(signedPatch, HEADERS_SIZE, 0xFFFFFFF0u), signedTable + 16u,
                    NOT_FOUND});

    // A section table that ends exactly at the file's end, and one a header
    // longer: headers with no section data (the one section has none), a
    // payload of zeros and a table of its header alone, 240 bytes after the
    // section table's start, so that every header it holds reads as a
    // section without raw data and the last ends with the file.
    std::string headersOnly = With32(image.substr(0, 0x200), FIRST_SECTION_RAW_SIZE, 0);
    std::string zeros(32, '\0');
    std::string compact =
        WithEntry(headersOnly + zeros, (uint32_t)(0x200 + zeros.size()), 8) + CertificateTable(8);
    uint16_t fitting = (uint16_t)((compact.size() - SECTION_TABLE) / 40);
    if ((compact.size() - SECTION_TABLE) % 40 != 0)
        abort();
    rows.push_back({"section_table_ends_at_file_end", With16(compact, SECTION_COUNT, fitting),
                    zeros.size(), 0x200});
    rows.push_back({"section_table_one_past_end", With16(compact, SECTION_COUNT, fitting + 1),
                    zeros.size(), NOT_FOUND});

    // Sections: one with no raw data, wherever it points, does not count;
    // the image ends with the section that ends last, in any order.
    std::string twoSections = With16(signedPatch, SECTION_COUNT, 2);
    Put32(twoSections, FIRST_SECTION_RAW_SIZE + 40 + 4, 0x7FFFFFF0u);
    rows.push_back({"section_without_raw_data", twoSections, payload.size(), atImageEnd});
    // A second section whose raw data starts inside the file and runs past
    // its end: the image cannot be read whole, so there is no payload, not
    // one after the first section.
    std::string secondPastEnd = With16(signedPatch, SECTION_COUNT, 2);
    Put32(secondPastEnd, FIRST_SECTION_RAW_SIZE + 40, (uint32_t)signedPatch.size());
    Put32(secondPastEnd, FIRST_SECTION_RAW_SIZE + 40 + 4, 0x200);
    rows.push_back({"second_section_past_end", secondPastEnd, payload.size(), NOT_FOUND});
    std::string lastListedFirst = With16(signedPatch, SECTION_COUNT, 2);
    Put32(lastListedFirst, FIRST_SECTION_RAW_SIZE, IMAGE_LENGTH - 0x1200);
    Put32(lastListedFirst, FIRST_SECTION_RAW_SIZE + 4, 0x1200);
    Put32(lastListedFirst, FIRST_SECTION_RAW_SIZE + 40, 0x1000);
    Put32(lastListedFirst, FIRST_SECTION_RAW_SIZE + 40 + 4, 0x200);
    rows.push_back({"last_section_listed_first", lastListedFirst, payload.size(), atImageEnd});

    // Signatures a verifier would reject.
    const std::string oddPayload = Payload(13);
    const size_t oddEnd = IMAGE_LENGTH + oddPayload.size();
    const size_t padding = PaddingAfter(oddEnd);
    const std::string padded = SignedAfter(image, oddPayload);
    std::string firstPaddingByte = padded, lastPaddingByte = padded;
    firstPaddingByte[oddEnd] = 1;
    lastPaddingByte[oddEnd + padding - 1] = 1;
    rows.push_back({"padding_first_byte_not_zero", firstPaddingByte, 13, NOT_FOUND});
    rows.push_back({"padding_last_byte_not_zero", lastPaddingByte, 13, NOT_FOUND});
    rows.push_back({"padding_one_short", SignedWith(image, oddPayload, padding - 1), 13,
                    NOT_FOUND});
    rows.push_back({"padding_one_long", SignedWith(image, oddPayload, padding + 1), 13,
                    NOT_FOUND});
    rows.push_back({"padding_eight_long", SignedWith(image, oddPayload, padding + 8), 13,
                    NOT_FOUND});
    rows.push_back({"table_misaligned",
                    WithEntry(image + oddPayload, (uint32_t)oddEnd, TABLE_LENGTH) +
                        CertificateTable(TABLE_LENGTH),
                    13, NOT_FOUND});
    rows.push_back({"bytes_after_table", padded + "0123456789", 13, NOT_FOUND});
    rows.push_back({"table_cut", padded.substr(0, padded.size() - 16), 13, NOT_FOUND});
    rows.push_back({"table_past_end",
                    WithEntry(padded, (uint32_t)padded.size() + 8, TABLE_LENGTH), 13, NOT_FOUND});
    rows.push_back({"table_in_image", WithEntry(padded, 512, TABLE_LENGTH), 13, NOT_FOUND});
    // Tables too small to hold a certificate header, and the smallest that
    // does.
    const std::string beforeTable = image + oddPayload + std::string(padding, '\0');
    for (size_t length : {4, 7, 8}) {
        std::string bytes = WithEntry(beforeTable, (uint32_t)beforeTable.size(),
                                      (uint32_t)length) +
                            CertificateTable(8).substr(0, length);
        rows.push_back({"table_of_" + std::to_string(length) + "_bytes", bytes, 13,
                        length == 8 ? atImageEnd : NOT_FOUND});
    }
    rows.push_back({"payload_longer_than_space_before_table", padded, 17, NOT_FOUND});
    // A file cut inside its padding, entry 4's size wrapped round to where
    // the file ends: the table would begin past the end.
    for (size_t kept = 0; kept < padding; kept++) {
        size_t size = oddEnd + kept;
        uint32_t tableOffset = (uint32_t)(oddEnd + padding);
        std::string cut = WithEntry(padded.substr(0, size), tableOffset,
                                    (uint32_t)size - tableOffset);
        rows.push_back({"cut_after_" + std::to_string(kept) + "_padding_bytes", cut, 13,
                        NOT_FOUND});
    }
    return rows;
}

class PayloadLayout : public testing::TestWithParam<Layout> {};

TEST_P(PayloadLayout, Located)
{
    const Layout &layout = GetParam();
    GuardedView view(layout.bytes);
    const uint8_t *found = LocatePayload(view.Start(), (uint32_t)layout.bytes.size(),
                                         (uint32_t)layout.payloadLength);
    long at = found == NULL ? NOT_FOUND : (long)(found - view.Start());
    EXPECT_EQ(at, layout.payloadAt);
    if (const char *dir = getenv("PAYLOAD_LAYOUTS_DIR")) {
        std::string stem = std::string(dir) + "/" + layout.name;
        std::ofstream(stem + ".bin", std::ios::binary) << layout.bytes;
        std::ofstream(stem + ".txt") << layout.payloadLength << " " << at << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PayloadLayout, testing::ValuesIn(Layouts()),
                         [](const testing::TestParamInfo<Layout> &info) {
                             return info.param.name;
                         });

} // namespace
