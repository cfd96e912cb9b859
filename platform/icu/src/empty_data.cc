// ICU's common data, empty: what a wheel links in place of ICU's data
// library (some 30 MB of locales, collation, converters and more). The
// character properties this code asks ICU for (White_Space, Alphabetic, the
// general category) are compiled into libicuuc and never read from it.
//
// ICU looks for its linked-in data under one symbol (U_ICUDATA_ENTRY_POINT,
// "icudt<major>_dat") and accepts it as a package when the header carries
// the magic bytes 0xda 0x27, the byte order and charset family ICU was
// built for, and the format "CmnD" version 1: a table of contents, here of
// no entries, right after the header. Any data item asked for is then
// missing, as when the library lacks it, and ICU looks for it in files on
// the data path instead.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>

namespace {

struct EmptyPackage {
  std::uint16_t header_size;
  std::uint8_t magic1;
  std::uint8_t magic2;
  UDataInfo info;
  std::uint8_t padding[8];  // ICU's headers come in multiples of 16 bytes
  std::uint32_t entries;    // the table of contents: a count, then none
};
static_assert(offsetof(EmptyPackage, entries) == 32);

}  // namespace

// Named and typed for ICU's loader only; no code of ours reads it.
extern "C" alignas(16) const EmptyPackage U_ICUDATA_ENTRY_POINT = {
    .header_size = offsetof(EmptyPackage, entries),
    .magic1 = 0xda,
    .magic2 = 0x27,
    .info =
        {
            .size = sizeof(UDataInfo),
            .reservedWord = 0,
            .isBigEndian = U_IS_BIG_ENDIAN,
            .charsetFamily = U_CHARSET_FAMILY,
            .sizeofUChar = U_SIZEOF_UCHAR,
            .reservedByte = 0,
            .dataFormat = {'C', 'm', 'n', 'D'},
            .formatVersion = {1, 0, 0, 0},
            .dataVersion = {0, 0, 0, 0},
        },
    .padding = {},
    .entries = 0,
};
