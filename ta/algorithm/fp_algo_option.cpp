// The per-sensor option table, the option record with the configuration's
// overrides, and the wrapper's algorithm properties.
#include <cstring>

#include "fp/vorantis_chip_table.h"
#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_ta_config.h"
#include "fp_ta_status.h"
#include "qmx_algorithm.h"

namespace {

constexpr fp_algo_option_t row(const char* chip, int32_t width, int32_t height, int32_t type, int32_t samples,
                               int32_t verify_all, const char* name) {
  fp_algo_option_t r{};
  r.chip_name = chip;
  r.width = width;
  r.height = height;
  r.dpi = 508;
  r.sensor_type = type;
  r.enr_samples = samples;
  r.verify_level = 14;
  r.unused_a = 1;
  r.unused_b = 1;
  r.mt_size = 30;
  r.mt_max_size = 0;
  r.rotation_search = 1;
  r.verify_all = verify_all;
  // The name fills a 256-byte field; every table name is far shorter.
  for (size_t i = 0; name[i] != '\0' && i + 1 < sizeof r.algo_name; ++i) r.algo_name[i] = name[i];
  return r;
}

// Values that setProperty sets and every later option record takes (0: the
// row's own value). Only enr_samples, mt_size and the last word are used.
fp_algo_option_t g_override{};

// The finger classification flag: 1 at start and at the beginning of every
// identification; the support-vector classification sets it.
uint32_t g_finger_flag = 1;

const fp_algo_option_t* find_row(int32_t width, int32_t height) {
  for (const fp_algo_option_t* r = fp_algo_option_table; r->chip_name != nullptr; ++r) {
    if (r->width == width && r->height == height) return r;
  }
  return nullptr;
}

void apply_overrides(fp_algo_option_t* opt) {
  if (g_override.enr_samples > 0) {
    opt->enr_samples = g_override.enr_samples;
    FP_ALGO_LOG("[lutov]--------------- enr_samples override");
  }
  if (g_override.mt_size > 0) {
    opt->mt_size = g_override.mt_size;
    FP_ALGO_LOG("[lutov]--------------- mt_size override");
  }
}

// The configuration's option words, each over the option row's field of its
// name where its presence bit is set.
void apply_config(fp_algo_option_t* opt, const fp_ta_config_t* c) {
  const uint32_t p = c->option_presence;
  auto take = [p](uint32_t bit, int32_t* field, uint32_t value) {
    if (p & bit) *field = static_cast<int32_t>(value);
  };
  take(FP_OPT_ENR_SAMPLES, &opt->enr_samples, c->enr_samples);
  take(FP_OPT_MT_SIZE, &opt->mt_size, c->mt_size);
  take(FP_OPT_MT_MAX_SIZE, &opt->mt_max_size, c->mt_max_size);
  take(FP_OPT_VERIFY_LEVEL, &opt->verify_level, c->verify_level);
  take(FP_OPT_GATE_ENABLE, &opt->gate_enable, c->gate_enable);
  if (opt->gate_enable != 0) {
    take(FP_OPT_GATE_MIN_QUALITY, &opt->gate_min_quality, c->gate_min_quality);
    take(FP_OPT_GATE_MIN_AREA, &opt->gate_min_area, c->gate_min_area);
    take(FP_OPT_GATE_MIN_CONDITION, &opt->gate_min_condition, c->gate_min_condition);
  }
  take(FP_OPT_CLASSIFY_FLAGS, &opt->classify_flags, c->classify_flags);
  if (opt->classify_flags != 0) {
    take(FP_OPT_IDENTIFY_MIN_QUALITY, &opt->identify_min_quality_copy, c->identify_min_quality);
    take(FP_OPT_IDENTIFY_MIN_AREA, &opt->identify_min_area_copy, c->identify_min_area);
  }
  if (p & FP_OPT_PREPROCESSOR) {
    opt->preprocessor_kind = static_cast<int32_t>(c->preprocessor);
    if (opt->preprocessor_kind == FP_ALGO_PREPROCESS_SPECTRAL) {
      opt->preprocessor = &qmx_preprocessor;
      FP_ALGO_LOG("[qvarn]--------------- qmx_preprocessor");
    } else if (opt->preprocessor_kind == FP_ALGO_PREPROCESS_TARRO) {
      opt->preprocessor = &qmx_tarro_preprocessor;
      FP_ALGO_LOG("[qvarn]--------------- qmx_tarro_preprocessor");
    } else {
      opt->preprocessor = nullptr;
    }
  }
  if (p & FP_OPT_NAME) {
    // The configuration's name is a 64-byte field that need not end in a
    // zero: copy at most its 64 bytes and always terminate.
    const size_t n = strnlen(c->config_name, FP_TA_CONFIG_NAME_BYTES);
    memcpy(opt->algo_name, c->config_name, n);
    opt->algo_name[n] = '\0';
  }
  take(FP_OPT_ENROL_PARAM_28, &opt->enrol_param_28, c->enrol_param_28);
}

}  // namespace

constexpr fp_algo_option_t fp_algo_option_table[6] = {
    row("VTS0418", 160, 160, 3, 8, 0, "vynsq_l"),
    row("VTS0415", 88, 112, 6, 12, 1, "vynsq_xs"),
    row("VTS0412", 56, 192, 8, 15, 1, "vynsq_xs"),
    row("VTS0423", 64, 150, 9, 15, 1, "vyn_rectangular_s"),
    row("VTS0422", 56, 64, 7, 15, 1, "vynsq_xxs_speed"),
    fp_algo_option_t{},
};

namespace {

constexpr bool same_name(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// Every chip row (fp/vorantis_chip_table.h) names the option row the wrapper
// finds for the chip's frame: the first row of the chip's width and height.
constexpr bool every_chip_finds_its_option_row() {
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    const fp_algo_option_t* found = nullptr;
    for (const fp_algo_option_t* r = fp_algo_option_table; r->chip_name != nullptr && found == nullptr; ++r) {
      if (r->width == chip.width && r->height == chip.height) found = r;
    }
    if (found == nullptr || !same_name(found->chip_name, chip.option_row)) return false;
  }
  return true;
}
static_assert(every_chip_finds_its_option_row(), "a chip row names an option row of another size, or none fits");

}  // namespace

int32_t fp_algo_configured_option(int32_t width, int32_t height, fp_algo_option_t* out) {
  if (out == nullptr) return FP_TA_ERR_FAILED;
  const fp_algo_option_t* r = find_row(width, height);
  if (r == nullptr) {
    FP_ALGO_LOG("[remsk][create_option_v2] -------- sensor unknow ");
    return FP_TA_ERR_FAILED;
  }
  *out = *r;
  if (fp_config != nullptr) apply_config(out, fp_config);
  return 0;
}

fp_algo_option_t* create_option_v2(int32_t width, int32_t height) {
  auto* opt = static_cast<fp_algo_option_t*>(malloc(sizeof(fp_algo_option_t)));
  if (opt == nullptr) return nullptr;
  memset(opt, 0, sizeof *opt);
  if (fp_algo_configured_option(width, height, opt) != 0) {
    free(opt);
    return nullptr;
  }
  apply_overrides(opt);
  opt->same_area_detect = fp_config != nullptr ? static_cast<int32_t>(fp_config->enrol_same_area_detect) : 0;
  return opt;
}

fp_algo_option_t* create_option_by_size(int32_t width, int32_t height) {
  auto* opt = static_cast<fp_algo_option_t*>(malloc(sizeof(fp_algo_option_t)));
  if (opt == nullptr) return nullptr;
  memset(opt, 0, sizeof *opt);
  opt->dpi = 500;
  auto set = [opt](int32_t w, int32_t h, int32_t type, int32_t samples, int32_t mt) {
    opt->width = w;
    opt->height = h;
    opt->sensor_type = type;
    opt->enr_samples = samples;
    opt->mt_size = mt;
  };
  if (width == 160 && height == 160) {
    set(160, 160, 3, 8, 36);
    FP_ALGO_LOG("[remsk]---------------160_160_3");
  } else if (width == 56 && height == 192) {
    set(56, 192, 8, 15, 60);
    FP_ALGO_LOG("[remsk]---------------160_160_2");
  } else if (width == 88 && height == 112) {
    set(88, 112, 6, 15, 60);
    FP_ALGO_LOG("[dalk]---------------88_112_3");
  } else if (width == 64 && height == 150) {
    set(64, 150, 9, 15, 60);
    FP_ALGO_LOG("[dalk]---------------64_150_3");
  } else {
    FP_ALGO_LOG("[remsk]--------------- unknown senser");
  }
  opt->verify_level = 14;
  opt->unused_a = 1;
  opt->unused_b = 1;
  opt->mt_max_size = 0xFFFF;
  opt->rotation_search = 1;
  opt->enrol_param_12 = 1;
  opt->preprocessor = &qmx_preprocessor;
  apply_overrides(opt);
  return opt;
}

int32_t setProperty(uint32_t tag, int32_t value) {
  FP_ALGO_LOG("setProperty for 0x%x", tag);
  int32_t result = 0;
  // A value its enrolment parameter cannot hold is refused, not cut: the
  // capacity and the image count are bytes there (256 would read as 0, the
  // "no value" of those fields), the update selector a switch.
  const int32_t most = tag == FP_ALGO_PROP_LAST_WORD ? 1 : 255;
  if ((tag == FP_ALGO_PROP_MT_SIZE || tag == FP_ALGO_PROP_ENR_SAMPLES || tag == FP_ALGO_PROP_LAST_WORD) &&
      (value < 0 || value > most)) {
    FP_ALGO_LOG("setProperty for 0x%x: value %d outside 0 to %d, refused", tag, value, most);
    return FP_TA_ERR_BAD_ARGUMENT;
  }
  switch (tag) {
    case FP_ALGO_PROP_MT_SIZE:
      g_override.mt_size = value;
      break;
    case FP_ALGO_PROP_ENR_SAMPLES:
      g_override.enr_samples = value;
      break;
    case FP_ALGO_PROP_FINGER_FLAG:
      result = static_cast<int32_t>(g_finger_flag);
      break;
    case FP_ALGO_PROP_LAST_WORD:
      g_override.enrol_param_28 = value;
      break;
    default:
      FP_ALGO_LOG("unimplemented tag %d.", static_cast<int32_t>(tag));
      return FP_TA_ERR_FAILED;
  }
  FP_ALGO_LOG("setProperty for 0x%x. ret_val:%d", tag, result);
  return result;
}

void fp_algo_reset_properties(void) { g_override = fp_algo_option_t{}; }

uint32_t fp_algo_finger_flag(void) { return g_finger_flag; }
void fp_algo_set_finger_flag(uint32_t value) { g_finger_flag = value; }
