// The demo: plays the phone around the fingerprint stack on this host. It
// prepares a device root, starts the trusted application through the loader
// and talks to it as the HAL does, printing what crosses the channel.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fp/devroot.h"
#include "fp/fp_cmd.h"
#include "fp/tci_fp_frame.h"
#include "qseecom/ta_loader.h"

namespace fs = std::filesystem;

namespace {

const char kFirmwareFolder[] = "/vendor/etc/firmware";

bool install_firmware(const std::string& firmware_dir) {
  if (fp_device_mkdirs(kFirmwareFolder) != 0) return false;
  char dest[4096];
  if (fp_device_path("/vendor/etc/firmware/trelk64.so", dest, sizeof dest) != 0) return false;
  std::error_code ec;
  fs::copy_file(fs::path(firmware_dir) / "trelk64.so", dest, fs::copy_options::overwrite_existing, ec);
  if (ec) fprintf(stderr, "demo: cannot install trelk64.so: %s\n", ec.message().c_str());
  return !ec;
}

const char* cmd_name(uint32_t id) {
  for (const auto& e : fp_cmd_names) {
    if (e.id == id) return e.name;
  }
  return "unknown command";
}

uint32_t g_sequence = 0;

// Frames one command as the HAL does and prints the reply.
void send_command(ta_session* s, uint32_t id, const uint32_t* params, uint32_t nparams) {
  uint8_t* buf = ta_loader_buffer(s);
  memset(buf, 0, TCI_FP_HAL_REQUEST_AREA);
  uint32_t declared = 4 + 4 * nparams;
  g_sequence = g_sequence < 100001 ? g_sequence + 1 : 0;
  memcpy(buf + TCI_FP_REQ_PAYLOAD_LENGTH, &declared, 4);
  memcpy(buf + TCI_FP_REQ_SEQUENCE, &g_sequence, 4);
  memcpy(buf + TCI_FP_REQ_CMD, &id, 4);
  if (nparams > 0) memcpy(buf + TCI_FP_REQ_PARAMS, params, 4 * nparams);
  uint8_t* rsp = buf + TCI_FP_HAL_RESPONSE_OFFSET;
  int rc = ta_loader_send(s, buf, TCI_FP_HAL_REQUEST_AREA, rsp, TCI_FP_HAL_RESPONSE_AREA);
  if (rc != 0) {
    printf("%-40s send failed: %d\n", cmd_name(id), rc);
    return;
  }
  int32_t status;
  uint32_t len;
  memcpy(&status, rsp, 4);
  memcpy(&len, rsp + 4, 4);
  printf("%-40s status %-5d reply %u bytes", cmd_name(id), status, len);
  for (uint32_t i = 0; i < len && i < 32; ++i) printf("%s%02x", i % 4 == 0 ? " " : "", rsp[8 + i]);
  printf("%s\n", len > 32 ? " ..." : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string firmware_dir = argc > 1 ? argv[1] : FP_DEMO_FIRMWARE_DIR;
  std::string root_dir = argc > 2 ? argv[2] : (fs::temp_directory_path() / "fp-demo-root").string();
  fs::create_directories(root_dir);
  setenv("FP_DEVICE_ROOT", root_dir.c_str(), 1);
  printf("device root: %s\n", root_dir.c_str());
  if (!install_firmware(firmware_dir)) return 1;

  ta_session* s = nullptr;
  int rc = ta_loader_start(kFirmwareFolder, "trelk64", TCI_FP_HAL_REQUEST_AREA + TCI_FP_HAL_RESPONSE_AREA, &s);
  if (rc != 0) {
    fprintf(stderr, "demo: cannot start trelk64: %d\n", rc);
    return 1;
  }
  printf("trusted application trelk64 started\n");
  send_command(s, TCI_FP_CMD_GET_VERSION, nullptr, 0);
  send_command(s, TCI_FP_CMD_GET_TEE_INFO, nullptr, 0);
  send_command(s, TCI_FP_CMD_INIT, nullptr, 0);
  send_command(s, 47, nullptr, 0);
  ta_loader_shutdown(s);
  printf("trusted application shut down\n");
  return 0;
}
