// CRC-16/CCITT-FALSE (polynomial 0x1021, initial value 0xFFFF, not reflected,
// no final XOR; check value 0x29B1 for "123456789"): the running checksum
// that ties the data of a set of cut files together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using byte = std::uint8_t;

// crctable[i] is i << 8 shifted eight times through the polynomial, most
// significant bit first. Constant data, complete before the first call.
extern const std::array<std::uint16_t, 256> crctable;

// Sets the state to 0xFFFF, the CRC of no data.
void CRC_Init(std::uint16_t& crcvalue);
// Advances the state by one byte: the reference step, one table lookup.
void CRC_ProcessByte(std::uint16_t& crcvalue, byte data);
// Advances the state by the first `bsize` bytes of `data`, first to last;
// a count of zero or less processes nothing (and `data` is not read). The
// result is the same as calling CRC_ProcessByte on each byte in turn, so
// splitting a run of bytes into blocks at any points gives the same state as
// processing it whole. `data` needs no particular alignment.
//
// Uses the fastest implementation this CPU supports (see CrcPath), chosen
// once on the first call; safe to call from several threads at once.
void CRC_ProcessBlock(std::uint16_t& crcvalue, const byte* data, std::ptrdiff_t bsize);
// The state is the CRC value at every moment: returns it unchanged.
std::uint16_t CRC_Value(std::uint16_t crcvalue);

// The implementations behind CRC_ProcessBlock. They all give bit-identical
// results; they exist side by side so that tests and the benchmark can run
// each one explicitly, whichever one CRC_ProcessBlock picks.
enum class CrcPath {
  kBytewise,  // CRC_ProcessByte per byte. Always available.
  kSlicing,   // Portable slicing-by-16 tables. Always available.
  kClmul,     // x86-64 carry-less multiply folding on 128-bit registers;
              // needs PCLMULQDQ and SSSE3.
  kVclmul,    // x86-64 carry-less multiply folding on 256-bit registers;
              // needs VPCLMULQDQ and AVX2 (with OS support for AVX state).
};

// Every CrcPath value, in order from slowest to fastest.
inline constexpr std::array<CrcPath, 4> kAllCrcPaths = {
    CrcPath::kBytewise, CrcPath::kSlicing, CrcPath::kClmul, CrcPath::kVclmul};

// A short lowercase name for `path` ("bytewise", "slicing", "clmul",
// "vclmul"), for test and benchmark labels. Never null.
const char* crc_path_name(CrcPath path);

// True when this build contains `path` and the CPU it runs on (and the OS)
// can execute it. The answer never changes during a run.
bool crc_path_available(CrcPath path);

// The path CRC_ProcessBlock uses: the fastest available one.
CrcPath crc_selected_path();

// Same contract as CRC_ProcessBlock, but always runs `path`.
// Precondition: crc_path_available(path); otherwise the program aborts.
void crc_process_block_with(CrcPath path, std::uint16_t& crcvalue, const byte* data,
                            std::ptrdiff_t bsize);
