// The record "NVP1:" returns for each byte a printer sent back: the byte and
// its time of arrival, copied to applications as is.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct StatusRecord {
  uint8_t second;
  uint8_t minute;
  uint8_t hour;
  uint8_t day;
  uint8_t month;
  uint8_t reserved1;
  uint16_t year;  // little-endian on every host this runs on
  uint8_t byte;
  uint8_t reserved2;
};
#pragma pack(pop)
static_assert(sizeof(StatusRecord) == 10);
