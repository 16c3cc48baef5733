// Framing of the QSEECom channel between the HAL and the trusted application.
//
// Request:  u32 payload length | u32 sequence number | 8 unused bytes | fp_cmd
// Response: i32 status | u32 reply length | reply (reply word first)
// All words are little-endian. The records below describe the byte layout;
// code that reads a frame from a shared buffer copies fields out by offset.
#pragma once

#include <cstddef>
#include <cstdint>

struct tci_fp_request_header {
  uint32_t payload_length;  // declared length of the fp_cmd payload
  uint32_t sequence;        // written by the HAL, only logged by the TA
  uint8_t unused[8];
};

struct tci_fp_response_header {
  int32_t status;         // handler result or channel error
  uint32_t reply_length;  // reply bytes from offset 8, reply word included
};

static_assert(sizeof(tci_fp_request_header) == 16);
static_assert(offsetof(tci_fp_request_header, payload_length) == 0);
static_assert(offsetof(tci_fp_request_header, sequence) == 4);
static_assert(offsetof(tci_fp_request_header, unused) == 8);
static_assert(sizeof(tci_fp_response_header) == 8);
static_assert(offsetof(tci_fp_response_header, status) == 0);
static_assert(offsetof(tci_fp_response_header, reply_length) == 4);

constexpr uint32_t TCI_FP_REQ_PAYLOAD_LENGTH = 0;  // request offsets
constexpr uint32_t TCI_FP_REQ_SEQUENCE = 4;
constexpr uint32_t TCI_FP_REQ_CMD = 16;           // fp_cmd: command id word
constexpr uint32_t TCI_FP_REQ_PARAMS = 20;        // first parameter word

constexpr uint32_t TCI_FP_RSP_STATUS = 0;  // response offsets
constexpr uint32_t TCI_FP_RSP_LENGTH = 4;
constexpr uint32_t TCI_FP_RSP_REPLY = 8;   // reply word

// The TA refuses a declared payload length above this (status -1).
constexpr uint32_t TCI_FP_MAX_DECLARED_LENGTH = 0x40000;

// The HAL's areas in the shared buffer: request at 0, response at 0x6440.
constexpr uint32_t TCI_FP_HAL_REQUEST_AREA = 0x6440;
constexpr uint32_t TCI_FP_HAL_RESPONSE_OFFSET = 0x6440;
constexpr uint32_t TCI_FP_HAL_RESPONSE_AREA = 0x8040;
constexpr uint32_t TCI_FP_MAX_PAYLOAD = 25616;  // largest fp_cmd the HAL sends

static_assert(TCI_FP_HAL_REQUEST_AREA == 25664);
static_assert(TCI_FP_HAL_RESPONSE_AREA == 32832);
static_assert(TCI_FP_REQ_CMD + TCI_FP_MAX_PAYLOAD + 32 == TCI_FP_HAL_REQUEST_AREA);
