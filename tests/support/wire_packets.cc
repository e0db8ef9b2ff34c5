/*
 * Builds the bytes a scripted server sends in the client/server protocol. Int, LenEncInt and
 * LenEncStr encode single values, the payload builders join these in the protocol's field order,
 * and Frame puts the header before one finished payload. No state is kept between calls, so the
 * caller supplies the sequence number of each packet.
 */
#include "support/wire_packets.h"

#include <cstdlib>

namespace tavrick::testing::wire {

// Lowest byte first: Int(0x1234, 2) gives 34 12. Higher bytes that do not fit are dropped; bytes
// must be at most 8.
std::string Int(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// Values up to 250 are their own single byte; the prefixes fc, fd and fe announce 2, 3 or 8 bytes.
// So 300 becomes fc 2c 01.
std::string LenEncInt(uint64_t value) {
  if (value < 251) return Int(value, 1);
  if (value < (1u << 16)) return "\xfc" + Int(value, 2);
  if (value < (1u << 24)) return "\xfd" + Int(value, 3);
  return "\xfe" + Int(value, 8);
}

std::string LenEncStr(std::string_view text) {
  return LenEncInt(text.size()).append(text);
}

std::string Frame(uint8_t seq, std::string_view payload) {
  return Int(payload.size(), 3) + static_cast<char>(seq) + std::string(payload);
}

std::string GreetingPayload(const Greeting& g) {
  std::string scramble = g.scramble;
  // Padded or cut to 20 bytes, since the greeting sends it in two parts of 8 and 12.
  scramble.resize(20, 'x');
  std::string p(1, static_cast<char>(g.protocol_version));
  // '\0' must be a char here; as the string literal "\0" it would append nothing.
  p += g.server_version + '\0';
  p += Int(g.connection_id, 4);
  p += scramble.substr(0, 8) + '\0';
  // The capabilities travel in halves: the low 16 bits here, the high 16 after charset and status.
  p += Int(g.capabilities & 0xffff, 2);
  p += static_cast<char>(g.charset);
  p += Int(g.status, 2);
  p += Int(g.capabilities >> 16, 2);
  // 21 is the 20 bytes of the scramble plus its closing NUL.
  p += static_cast<char>((g.capabilities & kPluginAuth) ? 21 : 0);
  p += std::string(10, '\0');
  if (g.capabilities & kSecureConnection) p += scramble.substr(8) + '\0';
  if (g.capabilities & kPluginAuth) p += g.auth_plugin + '\0';
  return p;
}

std::string ErrPayload(uint16_t code, std::string_view message,
                       std::optional<std::string> sql_state) {
  std::string p = "\xff" + Int(code, 2);
  if (sql_state) p += "#" + *sql_state;
  return p.append(message);
}

std::string OkPayload(uint64_t affected_rows, uint64_t insert_id, uint16_t status,
                      uint16_t warnings) {
  return std::string(1, '\0') + LenEncInt(affected_rows) + LenEncInt(insert_id) +
         Int(status, 2) + Int(warnings, 2);
}

std::string EofPayload(uint16_t status, uint16_t warnings) {
  // Warnings come before the status here, the reverse of OkPayload.
  return "\xfe" + Int(warnings, 2) + Int(status, 2);
}

std::string AuthSwitchPayload(std::string_view plugin, std::string_view data) {
  return "\xfe" + std::string(plugin) + '\0' + std::string(data);
}

std::string ColumnDefPayload(const Column& c) {
  // Table and column name are each sent twice, as alias and as original name. 0x0c is the length
  // of the fixed fields after it: 2 + 4 + 1 + 2 + 1 + 2 = 12.
  return LenEncStr("def") + LenEncStr("db") + LenEncStr(c.table) + LenEncStr(c.table) +
         LenEncStr(c.name) + LenEncStr(c.name) + LenEncInt(0x0c) + Int(c.charset, 2) +
         Int(c.length, 4) + static_cast<char>(c.type) + Int(c.flags, 2) +
         static_cast<char>(c.decimals) + Int(0, 2);
}

std::vector<std::string> ResultHeader(const std::vector<Column>& columns, bool deprecate_eof) {
  // Each element is a packet of its own and needs its own Frame.
  std::vector<std::string> out = {LenEncInt(columns.size())};
  for (const auto& c : columns) out.push_back(ColumnDefPayload(c));
  if (!deprecate_eof) out.push_back(EofPayload());
  return out;
}

std::string TextRowPayload(const std::vector<Value>& values) {
  std::string p;
  // The single byte fb stands for NULL, while empty text is a length of 00.
  for (const auto& v : values) p += v ? LenEncStr(*v) : std::string("\xfb");
  return p;
}

std::string BinaryRowPayload(const std::vector<Column>& columns, const std::vector<Value>& values) {
  // The NULL bitmap of binary rows starts at bit 2.
  std::string bitmap((columns.size() + 7 + 2) / 8, '\0');
  std::string data;
  for (size_t i = 0; i < columns.size(); ++i) {
    // A row shorter than the column list is filled up with NULLs.
    const Value& v = i < values.size() ? values[i] : std::nullopt;
    if (!v) {
      // Column 0 sets bit 2 of the first byte (04), column 6 bit 0 of the second. A NULL adds
      // nothing to data.
      bitmap[(i + 2) / 8] = static_cast<char>(bitmap[(i + 2) / 8] | (1 << ((i + 2) % 8)));
      continue;
    }
    const uint64_t n = std::strtoull(v->c_str(), nullptr, 10);
    const int64_t s = std::strtoll(v->c_str(), nullptr, 10);
    // Both readings are needed: strtoll would clamp 18446744073709551615, while "-1" in a signed
    // column becomes all ones, which Int cuts to ff ff for two bytes.
    const uint64_t bits = (columns[i].flags & kUnsignedFlag) ? n : static_cast<uint64_t>(s);
    switch (columns[i].type) {
      case 1: data += Int(bits, 1); break;  // TINY
      case 2: case 13: data += Int(bits, 2); break;  // SHORT, YEAR
      case 3: case 9: data += Int(bits, 4); break;  // LONG, INT24
      case kTypeLongLong: data += Int(bits, 8); break;
      default: data += LenEncStr(*v);
    }
  }
  return std::string(1, '\0') + bitmap + data;
}

std::string PrepareOkPayload(uint32_t statement_id, uint16_t columns, uint16_t params) {
  // The closing bytes are a filler and a warning count of 0, which makes 12 bytes in all.
  return std::string(1, '\0') + Int(statement_id, 4) + Int(columns, 2) + Int(params, 2) +
         std::string(1, '\0') + Int(0, 2);
}

}  // namespace tavrick::testing::wire
