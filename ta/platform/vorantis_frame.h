// The image records of the sensor device layer: the geometry of a sensor and
// the descriptor of a frame whose pixel buffer belongs to the caller.
//
// Delivered pixels are always one byte each, `width` bytes per row; the
// geometry always reports 8 bits per pixel.
#pragma once

#include <cstdint>

struct vorantis_geometry_t {
  uint16_t width;       // columns (pixels per row)
  uint16_t height;      // rows
  uint16_t resolution;  // 508 dots per inch
  uint8_t bits_per_pixel;
  uint8_t planes;
  uint16_t reserved;
};

struct vorantis_frame_t {
  uint16_t width;
  uint16_t height;
  uint16_t resolution;
  uint8_t bits_per_pixel;  // 16 while the buffer holds 16-bit samples
  uint8_t planes;
  uint16_t reserved;
  uint16_t count;
  uint8_t* pixels;
  int32_t capacity;  // bytes of the pixel buffer
};

constexpr uint16_t VORANTIS_RESOLUTION_DPI = 508;
