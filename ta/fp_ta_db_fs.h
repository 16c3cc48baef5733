// Template database files: the database of one group in the secure file
// "/data/system/users/0/fpdata/user_data_<gid>", stored under its ".bak" name
// first, so that one complete copy survives an interrupted store.
#pragma once

#include <cstdint>

struct fp_ta_context;

#define FP_DB_FOLDER "/data/system/users/0/fpdata/"

// Replaces the context's database with the one stored for `gid`, or an empty
// one when nothing is stored. When the stored database cannot be read and no
// complete backup exists, the failure is returned and the context is left
// without a database, so that no later store can write over the fingers.
int32_t fp_db_load(fp_ta_context* context, uint32_t gid);
// Packs the context's database and stores it in the files of the group last
// loaded; the packed size goes to *size.
int32_t fp_db_store(fp_ta_context* context, uint32_t* size);
