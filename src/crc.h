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
// a count of zero or less processes nothing. Splitting a run of bytes into
// blocks at any points gives the same state as processing it whole.
void CRC_ProcessBlock(std::uint16_t& crcvalue, const byte* data, std::ptrdiff_t bsize);
// The state is the CRC value at every moment: returns it unchanged.
std::uint16_t CRC_Value(std::uint16_t crcvalue);
