// The `crc16` module, for scripts that talk to devices using CRC-16/XMODEM.
#include <array>

#include "modules.h"
#include "varnok/lua/host_function.h"

namespace varnok::lua_preload {
namespace {

// Computes a 16-bit checksum one byte at a time and offers it to Lua as a table holding `compute`.
// The 256 remainders are worked out at compile time, so threads share kTable without a lock. Byte
// 0x01, for instance, has shifted to 0x8000 after seven steps, and the eighth yields 0x1021.
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    uint16_t crc = static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

lua::HostResult compute(lua::Args& args) {
  lua::Result<std::string> text = args.string(1);
  if (!text.ok()) return std::move(text).error();
  lua_pushinteger(args.state(), crc16_xmodem(text.value()));
  return 1;
}

constexpr lua::HostFunction kCompute{"compute", &compute};

}  // namespace

uint16_t crc16_xmodem(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    // The register's high byte and the input byte together choose the remainder; empty input
    // leaves 0.
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xFF]);
  }
  return crc;
}

void push_crc16_module(lua_State* L) {
  lua_createtable(L, 0, 1);
  lua::push_function(L, kCompute);
  lua_setfield(L, -2, "compute");
}

}  // namespace varnok::lua_preload
