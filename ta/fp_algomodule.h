// The algorithm module: the glue between the command handlers and the
// algorithm wrapper's Ialgorithm table (ta/algorithm/fp_algorithm.h). It
// fills the table at INIT, holds the one open enrolment session and the
// candidate set of stored templates that identification works on, and
// offers one small operation per handler step. Every operation reaches the
// wrapper only through the table.
//
// What the handlers share with this module:
// - The module info: INIT hands it over with fp_algo_set_module_info once
//   fp_module_info_init has succeeded, DEINIT takes it back (null). Enrolment
//   and preprocessing read the sensor geometry from its working frame, the
//   template update reads its raw frame.
// - The quality record: CAPTURE_IMAGE and INJECT rate the working image into
//   fp_algo_quality_record(); enrolment's quality gate and identification
//   read it, identification writes the rating of an image it did not match.
// - The candidate index: LOAD paths pass the next free index to
//   fp_unpackTemplate, which advances it; the handlers keep the count.
//
// Preprocessing. Enrolment, the duplicate check, identification and image
// read-out preprocess the working image in place, at most once per image:
// the wrapper marks the image it preprocessed, and a new capture or INJECT
// (different pixels) clears the mark. Read-out after ENROLL_IMG or
// AUTHENTICATE therefore shows the preprocessed image, and a second
// AUTHENTICATE of one capture identifies the same image again.
//
// Messages go to the platform log with the tag " fpCoreTA fp_algomodule ".
#pragma once

#include <cstdint>

#include "fp/fp_lib_data.h"
#include "fp_algorithm.h"
#include "fp_db.h"
#include "fp_sensormodule.h"

// This module's error codes pass into reply status words and are named with
// them (fp/fp_result.h): its own FP_ALGO_ERR_*, FP_TA_ERR_RELEASE for an
// interface version that is too new, FP_TA_ERR_BAD_PARAM for no session, a
// bad index or pointer.

constexpr int32_t FP_ALGO_MAX_CANDIDATES = 5;

// The stored templates that identification works on, in candidate order, and
// what the last identification left.
struct fp_candidate_set_t {
  fp_template_handle handles[FP_ALGO_MAX_CANDIDATES];
  int32_t count;          // the count given to the last identification
  fp_template_handle probe;  // the matched probe of the last identification, or null
  int32_t index;          // the winning index of the last identification
  int32_t index_copy;
};

// The interface version before INIT: one above every known version.
constexpr uint32_t FP_ALGO_VERSION_BEFORE_INIT = 5;

// The module's state (held in fp_ta_state_t).
struct fp_algo_module_state_t {
  Ialgorithm table{};
  uint32_t version = FP_ALGO_VERSION_BEFORE_INIT;
  fp_algo_session_t* session = nullptr;  // the open enrolment session
  int32_t prev_count = 0;                // the accepted count of the previous enrolment step
  fp_candidate_set_t set{};
  fp_quality_info quality{};
  fp_module_info* info = nullptr;  // the module info handed over by INIT
  // What identifyImage is told about the caller (the wrapper does not read it).
  uint32_t unused_word = 1;
};

// INIT: fills the table and checks the interface version (-513 when it is 5
// or more); ends a session left open; starts the mark map when the
// configuration asks for it (its failure is the result).
int32_t fp_initAlgAndPPLib(void);
// The release name of the interface version ("T3C11"), "unknown ver" above 4.
const char* fp_get_algo_version_name(void);
uint32_t fp_get_algo_version(void);
// 0 when the stored version equals the interface version; otherwise -501
// (the current version written there when the pointer is usable).
int32_t fp_initCheckTemplateVersion(uint32_t* version);

// START_ENROLL: ends an open session (9 when that fails) and opens a new one
// for the sensor geometry: 0, or -40951.
int32_t fp_startEnroll(void);
// BEGIN_AUTHENTICATE: ends an open session; 9 when that fails, else 0.
int32_t fp_identifyStart(void);
// END_ENROLL: finalises the open session into a packed template (type letter
// and bytes, from fp_ta_malloc; the caller owns it and hands it to the
// database), ends the session and drops the candidates and probe. -40953
// (no session, no template, pack or finish failure), 6 (no memory). On
// failure nothing is handed out and the session stays open.
int32_t fp_finishEnroll(template_t* out);
// Whether the open enrolment is complete by its own count: it has taken as
// many images as it requires (the count ENROLL_IMG reports). False without
// an open session.
bool fp_enrolComplete(void);

// ENROLL_IMG's duplicate check of the working image against the loaded
// candidates: 0 without a candidate in the first place; otherwise the
// check's result, and an image of an enrolled finger fills the record with
// enrolment result 3.
int32_t fp_identifyImage(vorantis_frame_t* frame, fp_lib_enroll_data_t* data, int32_t count);
// ENROLL_IMG: adds the image to the open enrolment and fills the record; 0,
// or -501 without an open session.
int32_t fp_updateEnrolData(fp_lib_enroll_data_t* data, vorantis_frame_t* frame);

// AUTHENTICATE: identifies the working image against the first `count`
// candidates and fills the record (result 1 and score (area + quality) / 2
// on a match, else 0 and minus the non-match flags as index). 0, or the
// wrapper's negative code when the library could not compare (no memory):
// the record is then not written. A null frame
// or record writes nothing.
int32_t fp_identifyImage_identify(vorantis_frame_t* frame, fp_lib_identify_data_t* data, int32_t count);
// Whether a stored finger's packed template loads as a candidate would:
// 0; FP_ALGO_ERR_BAD_TEMPLATE for bytes the algorithm cannot use (no
// template, no multitemplate, a malformed part); FP_TA_ERR_OUT_OF_MEMORY
// when that could not be told. 0 before INIT has filled the table. Nothing
// is kept.
int32_t fp_checkTemplate(const template_t* tmpl);
// END_AUTHENTICATE: deletes the probe and every candidate; clears the set.
int32_t fp_identifyEnd(void);
// UPDATE_TEMPLATE: packs the candidate at the winning index (from
// fp_ta_malloc, owned by the caller): 0, 6 (no memory), -40952.
int32_t fp_packTemplate(template_t* out);
// As fp_packTemplate, but a candidate an update made hands over its own
// packed bytes instead of a copy, and reads them in place from then on: the
// caller must keep them, unchanged, as long as the candidate lives (a
// database slot does), and never free them before it.
int32_t fp_takePackedTemplate(template_t* out);
// Loads a stored template as the candidate at *index (a handle already there
// is deleted first) and advances *index; nothing is loaded (0) for a record
// without bytes. The unpack's result otherwise; -501 for an index outside 0..4.
int32_t fp_unpackTemplate(const template_t* tmpl, int32_t* index);
// Loads a stored template as the candidate at index in place of the one
// there, which is deleted only once the new one is made: 0; otherwise the
// candidate stays as it was and the unpack's result (-501 for an index
// outside 0..4 or a record without bytes).
int32_t fp_reloadTemplate(const template_t* tmpl, int32_t index);
// Deletes the candidate at an index and clears it: 0 (-501 outside 0..4).
// Deleting the candidate of the last match forgets that match (its probe
// goes, and a later update refuses).
int32_t fp_deleteTemplate(int32_t index);
// UPDATE_TEMPLATE: folds the raw image of the last match into the matched
// candidate; *updated = 1 updated, 0 matched without update, 0xFF refused.
// Always 0. The first argument is not used.
int32_t fp_identifyUpdateTemplate(void* unused, uint8_t* updated);

// CAPTURE_IMAGE, INJECT, GET_IMAGE_QUALITY: rates a frame into a record; the
// estimator's result (0, the record filled).
int32_t fp_get_image_quality(vorantis_frame_t* frame, fp_quality_info* quality);
// STORE_SPLIT_BMP, RETRIVE_IMAGE: preprocesses a buffer of the sensor
// geometry in place; 0.
int32_t fp_preprocessImage(uint8_t* pixels);
int32_t fp_getTemplateIds(uint32_t* out, int32_t count);
int32_t fp_setAlgoProperty(uint32_t tag, int32_t value);
// The enrolment's image count and template capacity as the sensor's option
// row and the configuration give them, before any property override: 0, or
// -1 before INIT or for a sensor the option table lacks.
int32_t fp_getConfiguredEnrolment(int32_t* samples, int32_t* capacity);
int32_t fp_getSubrect(int32_t index, void* out);
int32_t fp_getSubrectCount(void);

// Shared state (see above).
void fp_algo_set_module_info(fp_module_info* info);
fp_quality_info* fp_algo_quality_record(void);
const fp_candidate_set_t* fp_algo_candidate_set(void);
// The open enrolment session, or null.
fp_algo_session_t* fp_algo_session(void);
