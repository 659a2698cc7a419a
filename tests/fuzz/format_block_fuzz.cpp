// The stored format block reader on any bytes: it never writes past the
// 129-byte record and never reads past the block.
#include "wave_format.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TMemoryStream stream;
    stream.Write(data, size);
    stream.Position = 0;
    TWaveFormatRecord record = DefaultConvertorFormat();
    ReadFormatBlock(stream, record);
    // A block whose count covers the record replaces it from the block's bytes;
    // a shorter one leaves the rest as it was.
    if (size >= 4 + sizeof record && data[0] == 129 && !data[1] && !data[2] && !data[3] &&
        std::memcmp(&record, data + 4, sizeof record) != 0)
        __builtin_trap();
    return 0;
}
