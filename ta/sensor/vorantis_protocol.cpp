// The chip's byte protocol: register reads and writes, one-byte commands with
// their completion poll, and image read-outs.
#include <cstring>

#include "fp_ta_platform.h"
#include "fp_ta_status.h"
#include "vorantis_chip.h"
#include "vorantis_log.h"
#include "vorantis_spi.h"

namespace {

constexpr uint16_t kMaxRegisterBytes = 16;

// The status register and register 0xF4 take a dummy byte after the address.
uint32_t header_length(uint32_t address) {
  uint8_t a = static_cast<uint8_t>(address);
  return (a == VORANTIS_REG_STATUS || a == 0xF4) ? 2 : 1;
}

}  // namespace

int vorantis_reg_access(vorantis_chip_t* chip, vorantis_reg_t* reg) {
  (void)chip;
  if (reg->size > kMaxRegisterBytes) {
    VORANTIS_KLOG("%s : illegal register size", "vorantis_reg_access");
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  if (reg->size > 0 && reg->data == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  uint8_t tx[2 + kMaxRegisterBytes] = {};
  uint8_t rx[2 + kMaxRegisterBytes] = {};
  uint32_t header = header_length(reg->address);
  tx[0] = static_cast<uint8_t>(reg->address);
  uint32_t tx_length = header;
  uint32_t total = header + reg->size;
  if (reg->write) {
    for (uint16_t i = 0; i < reg->size; ++i) tx[header + i] = reg->data[reg->size - 1 - i];
    tx_length = total;
  }
  int rc = vorantis_spi_transfer(tx, rx, tx_length, total);
  if (rc != 0) VORANTIS_KLOG("spi_sync failed.");
  if (!reg->write) {
    // Copied even after a failure: the value then reads as zero.
    for (uint16_t i = 0; i < reg->size; ++i) reg->data[reg->size - 1 - i] = rx[header + i];
  }
  return rc;
}

int vorantis_write_reg(vorantis_chip_t* chip, uint8_t address, uint16_t size, uint32_t value) {
  uint8_t data[4];
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  vorantis_reg_t reg{address, 1, size > 4 ? static_cast<uint16_t>(4) : size, data};
  return vorantis_reg_access(chip, &reg);
}

int vorantis_write_block(vorantis_chip_t* chip, uint8_t address, const uint8_t* wire, uint16_t size) {
  uint8_t data[kMaxRegisterBytes] = {};
  // An oversized record is refused by the access before its data is looked at.
  if (size <= kMaxRegisterBytes) {
    for (uint16_t i = 0; i < size; ++i) data[i] = wire[size - 1 - i];
  }
  vorantis_reg_t reg{address, 1, size, data};
  return vorantis_reg_access(chip, &reg);
}

int vorantis_read_block(vorantis_chip_t* chip, uint8_t address, uint8_t* wire, uint16_t size) {
  uint8_t data[kMaxRegisterBytes] = {};
  vorantis_reg_t reg{address, 0, size, data};
  int rc = vorantis_reg_access(chip, &reg);
  if (size > kMaxRegisterBytes) return rc;
  for (uint16_t i = 0; i < size; ++i) wire[i] = data[size - 1 - i];
  return rc;
}

int vorantis_read_irq(vorantis_chip_t* chip, int clear) {
  uint8_t value = 0;
  vorantis_reg_t reg{clear ? VORANTIS_REG_IRQ_CLEAR : VORANTIS_REG_IRQ, 0, 1, &value};
  int rc = vorantis_reg_access(chip, &reg);
  return rc != 0 ? rc : value;
}

int vorantis_cmd(vorantis_chip_t* chip, uint8_t command) {
  // Clear what is pending, so that an old interrupt cannot satisfy the poll.
  vorantis_read_irq(chip, 1);
  uint8_t tx[1] = {command};
  uint8_t rx[1] = {0};
  int rc = vorantis_spi_transfer(tx, rx, 1, 1);
  if (rc != 0) VORANTIS_KLOG("spi_sync failed.");
  // Sleep commands complete through the status register (the caller checks).
  if (command == VORANTIS_CMD_SLEEP || command == VORANTIS_CMD_DEEP_SLEEP) return rc;
  for (int i = 0; i < 3; ++i) {
    if (vorantis_read_irq(chip, 0) > 0) break;
    fp_delay_ms(1);
  }
  return rc;
}

int vorantis_read_image(vorantis_chip_t* chip, uint8_t* buffer, uint32_t offset, uint32_t length,
                        uint64_t buffer_size) {
  // The transfer writes length + 2 bytes at the offset and sends length + 2
  // bytes from offset + 10 (the read-out command and don't-care bytes): the
  // whole window must lie inside the buffer, command slot included.
  uint64_t end = static_cast<uint64_t>(offset) + length + 12;
  if (buffer == nullptr || end > buffer_size) {
    VORANTIS_KLOG("Image buffer too small for offset +%d (max %d bytes)", static_cast<int>(offset),
                  static_cast<int>(buffer_size));
  } else {
    buffer[offset + 10] = VORANTIS_CMD_READ_IMAGE;
    int rc = vorantis_spi_transfer_same_len(buffer + offset + 10, buffer + offset, length + 2);
    if (rc != 0) VORANTIS_KLOG("spi_sync failed.");
  }
  int status = vorantis_read_irq(chip, 1);
  if (status < 0) return status;
  if (status & 0x04) return FP_TA_ERR_IO;
  return 0;
}
