#include "crc.h"

namespace {

constexpr std::uint16_t kPolynomial = 0x1021;

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) ? (c << 1) ^ kPolynomial : c << 1;
    table[i] = static_cast<std::uint16_t>(c);
  }
  return table;
}

}  // namespace

// Declared extern in the header, so this constant keeps external linkage.
constexpr std::array<std::uint16_t, 256> crctable = make_table();

static_assert(crctable[0] == 0x0000 && crctable[1] == 0x1021 && crctable[255] == 0x1EF0);

void CRC_Init(std::uint16_t& crcvalue) { crcvalue = 0xFFFF; }

void CRC_ProcessByte(std::uint16_t& crcvalue, byte data) {
  unsigned index = (crcvalue >> 8) ^ data;
  crcvalue = static_cast<std::uint16_t>((crcvalue << 8) ^ crctable[index]);
}

void CRC_ProcessBlock(std::uint16_t& crcvalue, const byte* data, std::ptrdiff_t bsize) {
  for (std::ptrdiff_t i = 0; i < bsize; ++i) CRC_ProcessByte(crcvalue, data[i]);
}

std::uint16_t CRC_Value(std::uint16_t crcvalue) { return crcvalue; }
