// The algorithm wrapper's option records, properties, table and template
// packing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixture_stage.h"
#include "fp_algorithm.h"
#include "fp_ta_config.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_template.h"
#include "ta_test_util.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

using fp::test::log_has;
using fp::test::sweep_allocation_failures;

// What each configuration makes of its sensor's option row, written out from
// the option table and the configuration's columns (not from the code).
struct ExpectedOption {
  // Tests how the algorithm wrapper builds option records, how setProperty overrides them,
  // template packing and unpacking, the Ialgorithm table, variant selection and create_algorithm.
  // The option tests load a configuration by hardware id with fp_ta_config_init, build records
  // with create_option_v2 or create_option_by_size, free them with tee_heap_free and deinitialise.
  // The fixture resets the two persistent properties so overrides made by one test cannot reach
  // the next. Log output is checked with log_has after tee_log_clear, and several tests end by
  // requiring tee_heap_live_count to be 0.
  uint32_t hw_id;
  int32_t width, height;
  int32_t sensor_type;
  int32_t enr_samples, verify_level, mt_size, mt_max_size;
  int32_t gate_enable, gate_min_quality, gate_min_area, gate_min_condition;
  int32_t classify_flags, copy_quality, copy_area;
  int32_t preprocessor_kind;
  const char* algo_name;
  int32_t enrol_param_28;
  int32_t verify_all;
};

// One entry per configured hardware id, each checked at that sensor's own width and height.
const ExpectedOption kOptions[] = {
    // 0x0415: 88 wide, 112 tall; gates 40 / 21 (condition word 0), classify 3, chip preprocessing.
    {.hw_id = 0x0415, .width = 88, .height = 112, .sensor_type = 6, .enr_samples = 12, .verify_level = 22,
     .mt_size = 30, .mt_max_size = 0, .gate_enable = 1, .gate_min_quality = 40, .gate_min_area = 21,
     .gate_min_condition = 0, .classify_flags = 3, .copy_quality = 20, .copy_area = 21, .preprocessor_kind = 2,
     .algo_name = "vynsq_xs_speed", .enrol_param_28 = 1, .verify_all = 1},
    // 0x0423: gate and classification words 0, so neither gates nor copies; preprocessor selection 0.
    {.hw_id = 0x0423, .width = 64, .height = 150, .sensor_type = 9, .enr_samples = 12, .verify_level = 22,
     .mt_size = 30, .mt_max_size = 0, .gate_enable = 0, .gate_min_quality = 0, .gate_min_area = 0,
     .gate_min_condition = 0, .classify_flags = 0, .copy_quality = 0, .copy_area = 0, .preprocessor_kind = 0,
     .algo_name = "tarro_rectangular_s", .enrol_param_28 = 1, .verify_all = 1},
    // 0x0422: gate word 0; classify 3 with the copies 20 and 6.
    {.hw_id = 0x0422, .width = 56, .height = 64, .sensor_type = 7, .enr_samples = 12, .verify_level = 27, .mt_size = 30,
     .mt_max_size = 0, .gate_enable = 0, .gate_min_quality = 0, .gate_min_area = 0, .gate_min_condition = 0,
     .classify_flags = 3, .copy_quality = 20, .copy_area = 6, .preprocessor_kind = 2, .algo_name = "tarro_square_xxs",
     .enrol_param_28 = 1, .verify_all = 1},
};

class AlgoOption : public ::testing::Test {
 protected:
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_clear();
    // Clears any configuration left by an earlier test, because a loaded configuration changes
    // every record built.
    fp_ta_config_deinit();
    // Setting 0 restores the configuration's value; these overrides persist across records, as
    // PropertiesOverrideLaterRecords shows.
    setProperty(FP_ALGO_PROP_MT_SIZE, 0);
    setProperty(FP_ALGO_PROP_ENR_SAMPLES, 0);
  }
  void TearDown() override {
    setProperty(FP_ALGO_PROP_MT_SIZE, 0);
    setProperty(FP_ALGO_PROP_ENR_SAMPLES, 0);
    fp_ta_config_deinit();
  }
};

TEST_F(AlgoOption, EachHardwareIdGetsItsConfigurationsRecord) {
  for (const ExpectedOption& e : kOptions) {
    SCOPED_TRACE(e.hw_id);
    // Each hardware id is loaded fresh and deinitialised at the end of the iteration, so no entry
    // sees another's configuration.
    ASSERT_EQ(fp_ta_config_init(e.hw_id), 0);
    fp_algo_option_t* o = create_option_v2(e.width, e.height);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->width, e.width);
    EXPECT_EQ(o->height, e.height);
    // Configured v2 records carry dpi 508, while the size-based records tested below carry 500.
    EXPECT_EQ(o->dpi, 508);
    EXPECT_EQ(o->sensor_type, e.sensor_type);
    EXPECT_EQ(o->enr_samples, e.enr_samples);
    EXPECT_EQ(o->verify_level, e.verify_level);
    EXPECT_EQ(o->mt_size, e.mt_size);
    EXPECT_EQ(o->mt_max_size, e.mt_max_size);
    EXPECT_EQ(o->rotation_search, 1);
    EXPECT_EQ(o->verify_all, e.verify_all);
    EXPECT_EQ(o->gate_enable, e.gate_enable);
    EXPECT_EQ(o->gate_min_quality, e.gate_min_quality);
    EXPECT_EQ(o->gate_min_area, e.gate_min_area);
    EXPECT_EQ(o->gate_min_condition, e.gate_min_condition);
    EXPECT_EQ(o->classify_flags, e.classify_flags);
    EXPECT_EQ(o->identify_min_quality_copy, e.copy_quality);
    EXPECT_EQ(o->identify_min_area_copy, e.copy_area);
    EXPECT_EQ(o->preprocessor_kind, e.preprocessor_kind);
    EXPECT_EQ(o->preprocessor, nullptr);  // kind 2 is chip_preprocess, not a descriptor
    EXPECT_STREQ(o->algo_name, e.algo_name);
    EXPECT_EQ(o->same_area_detect, 1);
    EXPECT_EQ(o->enrol_param_28, e.enrol_param_28);
    EXPECT_EQ(o->enrol_param_8, 0);
    EXPECT_EQ(o->enrol_param_12, 0);
    // Records come from the TEE heap, so they are freed there.
    tee_heap_free(o);
    fp_ta_config_deinit();
  }
}

// Without a configuration, verify_level is 14 and same_area_detect is 0, where the configured
// records above had 22 or 27 and 1.
TEST_F(AlgoOption, RowsWithoutConfigurationAndSizesWithoutRow) {
  // Without a configuration the rows stand as the table gives them.
  struct Row {
    int32_t width, height, type, samples, verify_all;
    const char* name;
  };
  // The 56 x 192 row reuses the name "vynsq_xs" of the 88 x 112 row.
  const Row rows[] = {{160, 160, 3, 8, 0, "vynsq_l"},
                      {88, 112, 6, 12, 1, "vynsq_xs"},
                      {56, 192, 8, 15, 1, "vynsq_xs"},
                      {64, 150, 9, 15, 1, "vyn_rectangular_s"},
                      {56, 64, 7, 15, 1, "vynsq_xxs_speed"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fp_algo_option_t* o = create_option_v2(r.width, r.height);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->sensor_type, r.type);
    EXPECT_EQ(o->enr_samples, r.samples);
    EXPECT_EQ(o->verify_all, r.verify_all);
    EXPECT_EQ(o->verify_level, 14);
    EXPECT_EQ(o->mt_size, 30);
    EXPECT_EQ(o->dpi, 508);
    EXPECT_EQ(o->same_area_detect, 0);
    EXPECT_STREQ(o->algo_name, r.name);
    tee_heap_free(o);
  }
  // Dimensions swapped, or a size no sensor has: no record.
  for (auto [w, h] : {std::pair{112, 88}, std::pair{150, 64}, std::pair{64, 56}, std::pair{0, 0}}) {
    tee_log_clear();
    EXPECT_EQ(create_option_v2(w, h), nullptr);
    EXPECT_EQ(log_has("libfpalgorithm [remsk][create_option_v2] -------- sensor unknow "), 1u);
  }
  // A failed lookup leaves no allocation behind.
  EXPECT_EQ(tee_heap_live_count(), 0u);
}

TEST_F(AlgoOption, UnterminatedConfigurationNameIsCutAtItsField) {
  ASSERT_EQ(fp_ta_config_init(0x0415), 0);
  // All 64 bytes used, no terminating zero. A copy of the 256 bytes the
  // option field holds would run 128 bytes past the end of the configuration
  // record's heap block (caught under ASan); one that stops anywhere but at
  // the field's end picks up the preprocessor selection behind it.
  memset(fp_config->config_name, 'q', FP_TA_CONFIG_NAME_BYTES);
  fp_algo_option_t* o = create_option_v2(88, 112);
  ASSERT_NE(o, nullptr);
  // Exactly 64 characters: the copy stops at the configuration field's size and the record's
  // string ends there.
  EXPECT_EQ(std::string(o->algo_name), std::string(64, 'q'));
  tee_heap_free(o);
}

TEST_F(AlgoOption, PreprocessorSelectionAndGatesFollowTheirSwitches) {
  ASSERT_EQ(fp_ta_config_init(0x0423), 0);
  struct Case {
    uint32_t selection;
    const qmx_preprocessor_descriptor* descriptor;
    const char* log;
  };
  // Selections 1 and 3 name a descriptor and log it; 2 and the unknown 7 give no descriptor.
  const Case cases[] = {{1, &qmx_preprocessor, "libfpalgorithm [qvarn]--------------- qmx_preprocessor"},
                        {3, &qmx_tarro_preprocessor, "libfpalgorithm [qvarn]--------------- qmx_tarro_preprocessor"},
                        {2, nullptr, nullptr},
                        {7, nullptr, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    tee_log_clear();
    fp_config->preprocessor = c.selection;
    fp_algo_option_t* o = create_option_v2(64, 150);
    ASSERT_NE(o, nullptr);
    // The selection is copied into preprocessor_kind unchanged, even for 7.
    EXPECT_EQ(o->preprocessor_kind, static_cast<int32_t>(c.selection));
    EXPECT_EQ(o->preprocessor, c.descriptor);
    if (c.log != nullptr) {
      EXPECT_EQ(log_has(c.log), 1u);
    }
    tee_heap_free(o);
  }
  // Gate words count only with the gate switch on; classification copies
  // only with classification on.
  fp_config->gate_enable = 1;
  fp_config->classify_flags = 2;
  fp_algo_option_t* o = create_option_v2(64, 150);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->gate_enable, 1);
  EXPECT_EQ(o->gate_min_quality, 40);
  EXPECT_EQ(o->gate_min_area, 0);
  EXPECT_EQ(o->gate_min_condition, 10);
  EXPECT_EQ(o->classify_flags, 2);
  EXPECT_EQ(o->identify_min_quality_copy, 40);
  EXPECT_EQ(o->identify_min_area_copy, 18);
  tee_heap_free(o);
  // A presence bit off keeps the row's value.
  fp_config->option_presence &= ~(FP_OPT_VERIFY_LEVEL | FP_OPT_NAME);
  o = create_option_v2(64, 150);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->verify_level, 14);
  EXPECT_STREQ(o->algo_name, "vyn_rectangular_s");
  tee_heap_free(o);
}

TEST_F(AlgoOption, PropertiesOverrideLaterRecords) {
  ASSERT_EQ(fp_ta_config_init(0x0422), 0);
  struct Case {
    uint32_t tag;
    int32_t value;
    int32_t result;
    int32_t samples, mt_size;  // of the next record
  };
  // Trace: samples 10 then mt_size 17. Samples 0 restores the configuration's 12. Then -4 and 256
  // are refused with -22 and mt_size stays 17 until it is set to 0.
  const Case cases[] = {
      {FP_ALGO_PROP_ENR_SAMPLES, 10, 0, 10, 30},  // every later record takes 10 images
      {FP_ALGO_PROP_MT_SIZE, 17, 0, 10, 17},
      {FP_ALGO_PROP_ENR_SAMPLES, 0, 0, 12, 17},   // 0 restores the configuration's value
      {FP_ALGO_PROP_MT_SIZE, -4, -22, 12, 17},    // outside 0 to 255: refused, the override stays
      {FP_ALGO_PROP_MT_SIZE, 256, -22, 12, 17},   // a byte in the enrolment parameters: not cut to 0
      {FP_ALGO_PROP_MT_SIZE, 0, 0, 12, 30},
      {FP_ALGO_PROP_ENR_SAMPLES, 256, -22, 12, 30},
      {FP_ALGO_PROP_ENR_SAMPLES, 255, 0, 255, 30},
      {FP_ALGO_PROP_ENR_SAMPLES, 0, 0, 12, 30},
      {FP_ALGO_PROP_LAST_WORD, 99, -22, 12, 30},  // a switch
      {FP_ALGO_PROP_LAST_WORD, 1, 0, 12, 30},     // stored, read by nothing
      {FP_ALGO_PROP_FINGER_FLAG, 0, 1, 12, 30},   // the finger flag, 1 at start
      {0x8000, 5, -1, 12, 30},
      {0x8005, 5, -1, 12, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    tee_log_clear();
    // Every call logs its tag. After that, a refusal logs "refused", an unknown tag logs
    // "unimplemented tag", and success logs its return value.
    EXPECT_EQ(setProperty(c.tag, c.value), c.result);
    char line[64];
    snprintf(line, sizeof line, "libfpalgorithm setProperty for 0x%x", c.tag);
    EXPECT_GE(log_has(line), 1u);
    if (c.result == -22) {
      EXPECT_EQ(log_has("refused"), 1u);
      EXPECT_EQ(log_has("ret_val"), 0u);
    } else if (c.result < 0) {
      EXPECT_EQ(log_has("libfpalgorithm unimplemented tag"), 1u);
      EXPECT_EQ(log_has("ret_val"), 0u);
    } else {
      EXPECT_EQ(log_has("ret_val:" + std::to_string(c.result)), 1u);
    }
    // 56 x 64 is 0x0422's sensor, so each record shows the overrides in force after the call.
    fp_algo_option_t* o = create_option_v2(56, 64);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->enr_samples, c.samples);
    EXPECT_EQ(o->mt_size, c.mt_size);
    tee_heap_free(o);
  }
}

TEST_F(AlgoOption, RecordsWithoutMemoryAreNull) {
  ASSERT_EQ(fp_ta_config_init(0x0415), 0);
  // The injected failure hits the builder's allocation; both builders report it as a null record.
  // Passing 0 ends injection before TearDown.
  tee_heap_fail_nth(1);
  EXPECT_EQ(create_option_v2(88, 112), nullptr);
  tee_heap_fail_nth(1);
  EXPECT_EQ(create_option_by_size(88, 112), nullptr);
  tee_heap_fail_nth(0);
}

// Size-based records set dpi 500, mt_max_size 0xFFFF, enrol_param_12 1 and qmx_preprocessor.
// Unlike create_option_v2, an unknown size such as 56 x 64 still yields a record, zeroed in type,
// samples and mt_size, with an "unknown senser" log.
TEST_F(AlgoOption, SizeBasedRecords) {
  struct Case {
    int32_t width, height, type, samples, mt;
    const char* log;
  };
  const Case cases[] = {{160, 160, 3, 8, 36, "[remsk]---------------160_160_3"},
                        {56, 192, 8, 15, 60, "[remsk]---------------160_160_2"},
                        {88, 112, 6, 15, 60, "[dalk]---------------88_112_3"},
                        {64, 150, 9, 15, 60, "[dalk]---------------64_150_3"},
                        {56, 64, 0, 0, 0, "[remsk]--------------- unknown senser"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    tee_log_clear();
    fp_algo_option_t* o = create_option_by_size(c.width, c.height);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(log_has(c.log), 1u);
    EXPECT_EQ(o->sensor_type, c.type);
    EXPECT_EQ(o->enr_samples, c.samples);
    EXPECT_EQ(o->mt_size, c.mt);
    EXPECT_EQ(o->dpi, 500);
    EXPECT_EQ(o->mt_max_size, 0xFFFF);
    EXPECT_EQ(o->enrol_param_12, 1);
    EXPECT_EQ(o->preprocessor, &qmx_preprocessor);
    tee_heap_free(o);
  }
}

// ---------------------------------------------------------------------------
// Template packing.

class AlgoPacking : public ::testing::Test {
 protected:
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_clear();
  }
};

TEST_F(AlgoPacking, PackAndUnpackKeepTypeSizeAndBytes) {
  // The pattern i * 37 + 11, cut to a byte, makes misplaced or shifted bytes visible.
  std::vector<uint8_t> bytes(777);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // Lengths 0, 1 and 777 cover an empty payload, a single byte and a payload longer than a byte's
  // range.
  for (uint32_t length : {0u, 1u, 777u}) {
    SCOPED_TRACE(length);
    qmx_template* t = qmx_template_create('P', bytes.data(), length);
    ASSERT_NE(t, nullptr);
    fp_template_cell cell = t;
    // Packed form is one type byte followed by the payload, so its size is length + 1.
    EXPECT_EQ(templateGetPackedSize(&cell), length + 1);
    // Pre-filled with 0xEE so that an unwritten type byte would fail the check.
    std::vector<uint8_t> packed(length + 1, 0xEE);
    ASSERT_EQ(templatePack(&cell, packed.data()), 0);
    EXPECT_EQ(packed[0], 'P');
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + length, packed.begin() + 1));
    qmx_template_release(t);

    fp_template_handle h = nullptr;
    // On success h points to a heap cell holding the new template.
    ASSERT_EQ(templateUnPack(packed.data(), length + 1, &h), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(*h, nullptr);
    EXPECT_EQ(qmx_template_get_type(*h), static_cast<uint32_t>('P'));
    ASSERT_EQ(qmx_template_get_size(*h), length);
    if (length != 0) {
      EXPECT_EQ(memcmp(qmx_template_get_data(*h), bytes.data(), length), 0);
    }
    // The template reads the packed bytes in place and may not write them;
    // deleting it leaves them as they are.
    EXPECT_EQ(qmx_template_get_data(*h), packed.data() + 1);
    EXPECT_EQ(qmx_template_is_writable(*h), 0);
    // Deleting frees the cell and the template record but not the packed bytes, as the live count
    // of 0 after the loop confirms.
    EXPECT_EQ(templateDelete(h), 0);
    EXPECT_EQ(packed[0], 'P');
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + length, packed.begin() + 1));
  }
  EXPECT_EQ(tee_heap_live_count(), 0u);
}

TEST_F(AlgoPacking, RefusalsAndEmptyHandles) {
  // h is preset to 0x1 so that a refused unpack which wrote to it would be caught.
  fp_template_handle h = reinterpret_cast<fp_template_handle>(0x1);
  const uint8_t one[1] = {'P'};
  // A null buffer, a zero length and a null output are each refused without touching h.
  EXPECT_NE(templateUnPack(nullptr, 5, &h), 0);
  EXPECT_NE(templateUnPack(one, 0, &h), 0);
  EXPECT_NE(templateUnPack(one, 1, nullptr), 0);
  EXPECT_EQ(h, reinterpret_cast<fp_template_handle>(0x1));
  EXPECT_EQ(templateGetPackedSize(nullptr), 0u);
  uint8_t out[4];
  EXPECT_NE(templatePack(nullptr, out), 0);
  // A handle without a template is deleted with its log line.
  auto* empty = static_cast<fp_template_handle>(tee_heap_malloc(sizeof(fp_template_cell)));
  *empty = nullptr;
  EXPECT_EQ(templateDelete(empty), 0);
  EXPECT_EQ(log_has("libfpalgorithm [remsk][templateDelete] -------- enrolled_template is null!  "), 1u);
  EXPECT_EQ(log_has("libfpalgorithm func templateDelete() "), 1u);
  EXPECT_EQ(tee_heap_live_count(), 0u);
}

TEST_F(AlgoPacking, UnpackWithoutMemoryLeavesNothing) {
  const uint8_t packed[] = {'O', 1, 2, 3, 4, 5};
  // Fails each allocation of templateUnPack in turn. On success the handle is deleted; on failure
  // h must stay null.
  const int runs = sweep_allocation_failures(
      [&] {
        fp_template_handle h = nullptr;
        const int rc = templateUnPack(packed, sizeof packed, &h);
        if (rc == 0) {
          templateDelete(h);
        } else {
          EXPECT_EQ(h, nullptr);
        }
        return rc;
      },
      [](int, int rc) { EXPECT_NE(rc, 0); });
  // Two allocations, so two failure points, and no leak on either path.
  EXPECT_EQ(runs, 2);  // handle, template record (the bytes are read in place)
}

// ---------------------------------------------------------------------------
// The table.

TEST(AlgoTable, VersionAndReleaseNames) {
  EXPECT_EQ(getIalgorithmVersion(), 4u);
  const char* names[] = {"T0F", "T0G", "T1C", "T2C", "T3C11"};
  // Release names are indexed 0 to 4; index 5 is out of range and gives null.
  for (uint32_t v = 0; v < 5; ++v) EXPECT_STREQ(fp_algo_release_name(v), names[v]);
  EXPECT_EQ(fp_algo_release_name(5), nullptr);
}


TEST(AlgoTable, SlotsFollowTheTableSize) {
  // Slots 0 to 12 and 27 always; 22 and 23 from 192 bytes, 24 from 200, 25
  // and 26 from 208; 13 to 21 never.
  using Slot = void (*)(void);
  // Sentinel value: a slot still holding it was not written by getIalgorithm.
  const Slot marker = reinterpret_cast<Slot>(0x5EED);
  // Sizes on both sides of 192, 200 and 208 check that each group of optional slots appears only
  // once its whole range fits.
  for (uint32_t size : {184u, 191u, 192u, 199u, 200u, 207u, 208u, 224u}) {
    SCOPED_TRACE(size);
    Ialgorithm table;
    Slot* slots = reinterpret_cast<Slot*>(&table);
    // The table is viewed as 28 function-pointer slots.
    for (int i = 0; i < 28; ++i) slots[i] = marker;
    ASSERT_EQ(getIalgorithm(&table, size), 0);
    for (int i = 0; i < 28; ++i) {
      const bool filled = i <= 12 || i == 27 || (i >= 22 && i <= 23 && size >= 192) || (i == 24 && size >= 200) ||
                          (i >= 25 && i <= 26 && size >= 208);
      if (filled) {
        EXPECT_NE(slots[i], marker) << "slot " << i;
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
      } else {
        EXPECT_EQ(slots[i], marker) << "slot " << i;
      }
    }
    EXPECT_EQ(table.enrolstart_v2, &enrolstart_v2);
    EXPECT_EQ(table.templateUnPack, &templateUnPack);
    EXPECT_EQ(table.identifyImage, &identifyImage);
    EXPECT_EQ(table.update_template, &update_template);
    EXPECT_EQ(table.preprocessImage, &preprocessImage);
  }
  // A null table is refused with -1.
  EXPECT_EQ(getIalgorithm(nullptr, 224), -1);
  Ialgorithm table{};
  getIalgorithm(&table, 224);
  // The reserved slot returns -2 and logs that it should not be called.
  EXPECT_EQ(table.reservedOperation(), -2);
  EXPECT_EQ(log_has("libfpalgorithm This Function Should not be called! "), 1u);
}

TEST(AlgoSelection, VariantsByNameOrFamilyAndSensorType) {
  qsee_log_set_mask(0x18);
  struct Case {
    const char* name;
    int32_t type;
    int32_t spmem;
    const qmx_algorithm_descriptor* expected;
    bool by_name;
  };
  // A call tries an exact name first, whatever the type. Otherwise it takes the first variant of
  // the family for that sensor type, and with spmem 1 it still falls back to the plain variant.
  const Case cases[] = {
      {"tarro", 7, 0, &qmx_algorithm_tarro_square_xxs, false},
      {"tarro", 6, 0, &qmx_algorithm_tarro_square_xs, false},  // the first of family and type
      {"tarro", 9, 1, &qmx_algorithm_tarro_rectangular_s, false},  // no "-spmem" variant: the third pass
      {"vyn", 6, 0, &qmx_algorithm_vynsq_xs, false},
      {"vyn", 9, 0, &qmx_algorithm_vyn_rectangular_s, false},
      {"vyn", 8, 0, nullptr, false},
      {"vynsq_xs_vesmor", 0, 0, &qmx_algorithm_vynsq_xs_vesmor, true},  // by name whatever the type
      {"vynsq_xs_speed", 9, 0, &qmx_algorithm_vynsq_xs_speed, true},
      {"tarro_rectangular_s", 7, 0, &qmx_algorithm_tarro_rectangular_s, true},
      {"vynsq_l", 3, 0, nullptr, false},  // the 160 x 160 row needs another name
      {nullptr, 6, 0, nullptr, false},    // "qor"
      {"", 6, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    tee_log_clear();
    EXPECT_EQ(select_algo(c.name, c.type, c.spmem), c.expected);
    // Every call logs the revision line once, even with a null or empty name.
    EXPECT_EQ(log_has("libfpalgorithm [select_algo] algo_prod_revision:T3C11/2 algo_prod_number:QXB4402000 "), 1u);
    EXPECT_EQ(log_has("libfpalgorithm [select_algo] algo = "), c.by_name ? 1u : 0u);
  }
}

// Turns 360-degree rotation off so that create_algorithm's own setting of the feature can be seen.
qmx_algorithm* plain_fixture(qmx_context* context) {
  qmx_algorithm* algorithm = fp::test::fixture_algorithm(context, {'C'});
  if (algorithm != nullptr) qmx_algorithm_set_feature(algorithm, QMX_FEATURE_ROTATION_360, 0);
  return algorithm;
}

TEST_F(AlgoOption, AlgorithmsTakeTheRecordsEnrolmentValues) {
  // A descriptor whose only member is the fixture constructor.
  const qmx_algorithm_descriptor fixture = {plain_fixture};
  const qmx_algorithm_descriptor* d = &fixture;
  ASSERT_EQ(fp_ta_config_init(0x0415), 0);
  fp_algo_option_t* o = create_option_v2(88, 112);
  ASSERT_NE(o, nullptr);
  o->mt_max_size = 4000;
  o->enrol_param_8 = 3;
  o->enrol_param_12 = 2;
  o->enrol_param_28 = 5;
  qmx_algorithm* a = create_algorithm(&d, o);
  ASSERT_NE(a, nullptr);
  const qmx_enrol_params* p = qmx_algorithm_get_enrol_params(a);
  qmx_enrol_params defaults;
  qmx_enrol_params_default(&defaults);
  // From the record: capacity from mt_size 30, image_count from enr_samples 12, size_limit from
  // mt_max_size, then enrol_param_8, 12 and 28 into serialisation_option, update_mode and
  // update_flag.
  EXPECT_EQ(p->capacity, 30);
  EXPECT_EQ(p->image_count, 12);
  EXPECT_EQ(p->size_limit, 4000);
  EXPECT_EQ(p->serialisation_option, 3);
  EXPECT_EQ(p->update_mode, 2);
  EXPECT_EQ(p->update_flag, 5);
  // 0x0415 has its gate switch on, so gate quality 40 and area 21 become the enrolment minimums.
  EXPECT_EQ(p->enrol_min_quality, 40);  // the gate's
  EXPECT_EQ(p->enrol_min_area, 21);
  EXPECT_EQ(p->quota, defaults.quota);
  EXPECT_EQ(p->session_setting, defaults.session_setting);
  // The record's rotation_search 1 turns the fixture's disabled feature back on.
  EXPECT_EQ(qmx_algorithm_get_feature(a, QMX_FEATURE_ROTATION_360), 1);
  qmx_algorithm_release(a);
  // Zeros leave the variant's values; gates pass only with the gate switch.
  memset(o, 0, sizeof *o);
  o->gate_min_quality = 40;
  o->gate_min_area = 21;
  a = create_algorithm(&d, o);
  ASSERT_NE(a, nullptr);
  p = qmx_algorithm_get_enrol_params(a);
  EXPECT_EQ(p->capacity, defaults.capacity);
  EXPECT_EQ(p->image_count, defaults.image_count);
  EXPECT_EQ(p->update_flag, defaults.update_flag);
  EXPECT_EQ(p->enrol_min_area, defaults.enrol_min_area);
  EXPECT_EQ(p->enrol_min_quality, defaults.enrol_min_quality);
  EXPECT_EQ(qmx_algorithm_get_feature(a, QMX_FEATURE_ROTATION_360), 0);
  qmx_algorithm_release(a);
  // No descriptor, no constructor: no algorithm.
  const qmx_algorithm_descriptor* none = nullptr;
  // A null descriptor, a null pointer to a descriptor and a descriptor without a constructor each
  // give no algorithm.
  EXPECT_EQ(create_algorithm(&none, o), nullptr);
  EXPECT_EQ(create_algorithm(nullptr, o), nullptr);
  const qmx_algorithm_descriptor empty = {nullptr};
  const qmx_algorithm_descriptor* e = &empty;
  EXPECT_EQ(create_algorithm(&e, o), nullptr);
  tee_heap_free(o);
}

TEST(AlgoEnrolment, FinishingWithoutASessionAndFeedbackRoom) {
  qsee_log_set_mask(0x18);
  tee_log_clear();
  // Finishing without a session still returns 0 but logs the failed delete and the finish.
  EXPECT_EQ(enrolFinish(nullptr), 0);
  EXPECT_EQ(log_has("libfpalgorithm [remsk][enrolFinish] ------- delete algorithm failed! "), 1u);
  EXPECT_EQ(log_has("libfpalgorithm remsk --------- enroll finished "), 1u);
  fp_enrol_feedback feedback;
  memset(&feedback, 0x33, sizeof feedback);
  const fp_enrol_feedback before = feedback;
  // Without a session the feedback call fails, and the 0x33 pattern shows the buffer was left
  // unwritten.
  EXPECT_NE(getUiFeedBack(nullptr, &feedback, sizeof feedback), 0);
  EXPECT_EQ(memcmp(&feedback, &before, sizeof feedback), 0);
  fp_template_handle handle = nullptr;
  // Finalising without a session returns -1 and leaves the handle null.
  EXPECT_EQ(enrolFinalize(nullptr, &handle), -1);
  EXPECT_EQ(handle, nullptr);
  // No option row: no session, nothing left.
  EXPECT_EQ(enrolstart_v2(100, 100), nullptr);
  EXPECT_EQ(log_has("libfpalgorithm [remsk][enrolstart_v2] -------- Opt create failed! "), 1u);
  EXPECT_EQ(tee_heap_live_count(), 0u);
}
}  // namespace
