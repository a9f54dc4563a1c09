// CRC-32 of the region dump files: generator polynomial 0x04C11DB7, processed
// most significant bit first without reflection, initial value 0 and no final
// XOR. For "123456789" it is 0x89A1897F.
//
// `crc` is the checksum of the bytes that came before (0 at the start), so a
// buffer may be checksummed in pieces. The byte-wise form is the reference;
// crc32_dump picks carry-less multiplication when the CPU has it and
// slicing-by-8 otherwise, both giving the same value.
#ifndef ZARP_SHARED_STORAGE_DUMPER_CRC32_H
#define ZARP_SHARED_STORAGE_DUMPER_CRC32_H

#include <cstddef>
#include <cstdint>

namespace zarp {

uint32_t crc32_dump(uint32_t crc, const void *data, size_t n);
uint32_t crc32_dump_bytewise(uint32_t crc, const void *data, size_t n);
uint32_t crc32_dump_slicing(uint32_t crc, const void *data, size_t n);

}  // namespace zarp

#endif
