// Bridge between the library's container code and the independent Python
// reader and writer (check_containers.py).
//
//   core_corpus write <dir> <seed> <count>
//     Builds random KORVANE containers (put, merge, remove), random template
//     stores and random victim-choice cases with the library, writes the
//     containers and stores as files and a cases.json that says what went in
//     and what the library chose, for Python to decode and recompute.
//   core_corpus read <dir>
//     Reads every *.korvane and *.qxmt file that Python wrote and prints, as
//     JSON, what the library makes of it.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "tee/heap.h"

namespace {

// ---- Output helpers ----

std::string hex(const uint8_t* p, size_t n) {
  // Builds a JSON string literal of lowercase hex, high nibble first, so a byte 0x0f becomes "0f"
  // and an empty input becomes "".
  static const char* digits = "0123456789abcdef";
  std::string s = "\"";
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s + "\"";
}

std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

std::string num(int64_t v) { return std::to_string(v); }

// Returns true only when every byte was written and the close succeeded; the file is closed even
// after a short write.
bool write_file(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(p, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

// A file that cannot be opened gives an empty vector, the same as an empty file; reads go in
// 4096-byte chunks until fread returns 0.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

// ---- A small deterministic generator ----

struct Rng {
  // State of a 64-bit linear congruential generator; the same seed always gives the same corpus.
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 31 bits of the state, so every value lies in 0 to 2^31 - 1.
    return static_cast<uint32_t>(s >> 33);
  }
  // Modulo reduction; below(0) gives 0 instead of dividing by zero.
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
  // The length is drawn from 0 to max_length inclusive, so empty data occurs.
  std::vector<uint8_t> bytes(uint32_t max_length) {
    std::vector<uint8_t> v(below(max_length + 1));
    for (auto& b : v) b = static_cast<uint8_t>(next());
    return v;
  }
};

uint32_t random_part_type(Rng& rng) {
  static const uint32_t kTypes[] = {1, 2, 3, 'B', 'C', 'G', 'H', 'M', 'N', 'O', 'Q', 'S'};
  // One call in four gives any type from 1 to 0xFFFF, including types outside the table.
  if (rng.below(4) == 0) return 1 + rng.below(0xFFFF);
  return kTypes[rng.below(sizeof(kTypes) / sizeof(kTypes[0]))];
}

// ---- Containers ----

struct Part {
  uint32_t type;
  std::vector<uint8_t> data;
};

// Index of the first part of that type, or -1; the model holds each type at most once.
int find_part(const std::vector<Part>& parts, uint32_t type) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].type == type) return static_cast<int>(i);
  }
  return -1;
}

// One random container built the way the stage runner and the update do;
// `parts` receives what it must hold, in order.
qmx_template* random_container(Rng& rng, std::vector<Part>* parts) {
  // Up to 13 steps, each a remove (action 0 with a container), a merge (action 1) or a put (the
  // rest, and action 0 before a container exists); `parts` mirrors what each step must leave.
  qmx_template* t = nullptr;
  const uint32_t steps = rng.below(14);
  for (uint32_t i = 0; i < steps; ++i) {
    const uint32_t type = random_part_type(rng);
    const uint32_t action = rng.below(6);
    qmx_template* next = nullptr;
    // An empty model leaves nothing to remove, so the step is skipped and the container kept.
    if (action == 0 && t) {
      // Remove a part that is there: the last one takes its place.
      if (parts->empty()) continue;
      // The victim is picked by index but removed by type.
      const uint32_t victim = parts->at(rng.below(static_cast<uint32_t>(parts->size()))).type;
      next = qmx_multipart_remove(t, victim, nullptr, nullptr);
      const int at = find_part(*parts, victim);
      (*parts)[at] = parts->back();
      parts->pop_back();
    } else if (action == 1) {
      // Merge with a plain template (its type read through the alias
      // table): added unless its type is there.
      const uint32_t plain_type = type == 'T' ? 'C' : type;
      // The model records the aliased type, the one the part is looked up under.
      const uint32_t part_type = qmx_template_type_alias(plain_type);
      std::vector<uint8_t> data = rng.bytes(200);
      qmx_template* plain = qmx_template_create(plain_type, data.data(), static_cast<uint32_t>(data.size()));
      next = qmx_multipart_merge(t, plain);
      qmx_template_release(plain);
      // Checked before any push so that it reflects the container as it was before the merge.
      const bool present = find_part(*parts, part_type) >= 0;
      if (!t) {
        parts->push_back({part_type, data});
        // Merging with nothing gives the template itself, not a container.
        qmx_template_release(next);
        // A one-part container built by a put on nothing stands in, so later steps work on a
        // container.
        next = qmx_multipart_put(nullptr, part_type, data.data(), static_cast<uint32_t>(data.size()));
      } else if (!present && parts->size() < 10) {
        parts->push_back({part_type, data});
      } else if (!present) {
        if (next) fprintf(stderr, "merge into a full container succeeded\n");
        continue;
      }
    } else {
      std::vector<uint8_t> data = rng.bytes(300);
      // Looked up before the put, against the model as it was.
      const int at = find_part(*parts, type);
      next = qmx_multipart_put(t, type, data.data(), static_cast<uint32_t>(data.size()));
      // Once the model holds 10 parts every put counts as refused, even one that would replace a
      // present type, and the step is skipped.
      if (parts->size() >= 10) {
        if (next) fprintf(stderr, "put into a full container succeeded\n");
        continue;
      }
      // A present type gets its data replaced in place, keeping its position; a new type goes
      // last.
      if (at >= 0) {
        (*parts)[at].data = data;
      } else {
        parts->push_back({type, data});
      }
    }
    // A step the model expects to succeed returned null: the whole container is abandoned, and
    // write_mode then exits with 1.
    if (!next) {
      fprintf(stderr, "container step failed\n");
      qmx_template_release(t);
      return nullptr;
    }
    // The previous container is released only once the new one exists.
    qmx_template_release(t);
    t = next;
  }
  // With no successful step (zero steps, or all skipped) an empty version-1 part list is written,
  // so every case still has a file.
  if (!t) {
    qmx_part_list empty{};
    empty.version = 1;
    t = qmx_multipart_write(&empty);
  }
  return t;
}

// ---- Stores ----

struct Attr {
  uint8_t id;
  std::vector<uint8_t> data;
};

struct StoredTemplate {
  int32_t key;
  uint32_t type;
  std::vector<uint8_t> data;
  // Newest first, matching how random_attrs inserts.
  std::vector<Attr> attrs;  // in list order
};

// Adds 0 to 4 attributes with random ids; a repeated id must give rc 2 and leaves the model's
// first data. Each new id is put at the front of the list.
void random_attrs(Rng& rng, qmx_template_store* store, int32_t key, std::vector<Attr>* attrs) {
  const uint32_t n = rng.below(5);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t id = static_cast<uint8_t>(rng.next());
    std::vector<uint8_t> data = rng.bytes(40);
    const int rc = qmx_template_store_attr_add(store, key, id, data.data(), static_cast<uint16_t>(data.size()));
    bool present = false;
    for (const Attr& a : *attrs) present = present || a.id == id;
    if (present != (rc == 2)) fprintf(stderr, "attribute add gave %d\n", rc);
    if (!present) attrs->insert(attrs->begin(), {id, data});  // new attributes go first
  }
  // One time in three, one attribute is removed from the store and the model alike.
  if (!attrs->empty() && rng.below(3) == 0) {
    const size_t at = rng.below(static_cast<uint32_t>(attrs->size()));
    qmx_template_store_attr_remove(store, key, (*attrs)[at].id);
    attrs->erase(attrs->begin() + static_cast<long>(at));
  }
}

// Fills a store with 0 to 12 templates of random types, each with attributes, then adds global
// attributes and sometimes removes one template; `templates` and `globals` receive what the store
// must hold, in order.
qmx_template_store* random_store(Rng& rng, std::vector<StoredTemplate>* templates, std::vector<Attr>* globals) {
  static const uint32_t kTypes[] = {1, 2, 3, 4, 5, 6, 'C', 'H', 'I', 'J', 'M', 'O', 'T'};
  qmx_template_store* store = qmx_template_store_create();
  const uint32_t n = rng.below(13);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t stored_type = kTypes[rng.below(sizeof(kTypes) / sizeof(kTypes[0]))];
    // One template in forty draws up to 70000 bytes instead of 200.
    std::vector<uint8_t> data = rng.bytes(rng.below(40) == 0 ? 70000 : 200);
    qmx_template* t = qmx_template_create(stored_type, data.data(), static_cast<uint32_t>(data.size()));
    int32_t key = 0;
    int rc;
    // One template in three takes a key the store assigns; the rest take an explicit key.
    if (rng.below(3) == 0) {
      rc = qmx_template_store_add_auto(store, t, &key);
    } else {
      // Explicit keys are -1 one time in six; otherwise (31 bits << 1) ^ 31 bits, which spans all
      // 32 bits.
      key = rng.below(6) == 0 ? -1 : static_cast<int32_t>((rng.next() << 1) ^ rng.next());
      // INT32_MIN is never used as a key; it becomes 17.
      if (key == INT32_MIN) key = 17;
      rc = qmx_template_store_add(store, key, t);
    }
    // The local reference is released whether or not the add succeeded.
    qmx_template_release(t);
    if (rc != 0) continue;  // a repeated key
    // Type is recorded through the alias table, as the store reports it when read back.
    templates->push_back({key, qmx_template_type_alias(stored_type), data, {}});
    random_attrs(rng, store, key, &templates->back().attrs);
  }
  // Global attributes use the same helper under QMX_STORE_GLOBAL_KEY.
  random_attrs(rng, store, QMX_STORE_GLOBAL_KEY, globals);
  if (!templates->empty() && rng.below(3) == 0) {
    const size_t at = rng.below(static_cast<uint32_t>(templates->size()));
    qmx_template_store_remove(store, (*templates)[at].key);
    templates->erase(templates->begin() + static_cast<long>(at));
  }
  return store;
}

// Attributes as [[id,"hex"],...] in model order.
std::string json_attrs(const std::vector<Attr>& attrs) {
  std::string s = "[";
  for (size_t i = 0; i < attrs.size(); ++i) {
    s += (i ? "," : "") + std::string("[") + num(attrs[i].id) + "," + hex(attrs[i].data) + "]";
  }
  return s + "]";
}

// ---- Victim choice ----

std::string victim_case(Rng& rng) {
  // One victim-choice case: 1 to 4 groups, 1 to 12 candidates, each with a fresh 'T' template, a
  // group, a state (4 three times as likely as 5 or 6), a pin one time in four and 0 to 8 points.
  const uint32_t group_count = 1 + rng.below(4);
  const uint32_t count = 1 + rng.below(12);
  // Sized before any address is taken, so the pointers pushed into `list` stay valid.
  std::vector<qmx_update_candidate> storage(count);
  std::vector<std::vector<qmx_update_point>> points(count);
  std::vector<qmx_update_candidate*> list;
  std::vector<qmx_template*> templates;
  std::vector<qmx_update_group> groups(group_count);
  // Each group's index equals its position; members are counted as candidates are drawn.
  for (uint32_t g = 0; g < group_count; ++g) groups[g] = {static_cast<uint8_t>(g), 0};
  std::string json = "{\"candidates\":[";
  static const uint8_t kStates[] = {4, 4, 4, 5, 6};
  for (uint32_t i = 0; i < count; ++i) {
    qmx_update_candidate& c = storage[i];
    c = {};
    std::vector<uint8_t> data = rng.bytes(24);
    templates.push_back(qmx_template_create('T', data.data(), static_cast<uint32_t>(data.size())));
    c.tpl = templates.back();
    c.group = static_cast<uint8_t>(rng.below(group_count));
    c.state = kStates[rng.below(5)];
    c.pinned = rng.below(4) == 0 ? 1 : 0;
    const uint32_t n = rng.below(9);
    // Points span -spread/2 to 3*spread/2 - 1; with 300 that is -150 to 449.
    const int32_t spread = rng.below(2) ? 300 : 2000;
    for (uint32_t k = 0; k < n; ++k) {
      points[i].push_back({static_cast<int16_t>(static_cast<int32_t>(rng.below(2 * spread)) - spread / 2),
                           static_cast<int16_t>(static_cast<int32_t>(rng.below(2 * spread)) - spread / 2),
                           static_cast<uint8_t>(rng.next())});
    }
    c.points = points[i].data();
    // n is at most 8, so it fits the byte count.
    c.point_count = static_cast<uint8_t>(n);
    groups[c.group].members++;
    list.push_back(&c);
    json += std::string(i ? "," : "") + "{\"data\":" + hex(data) + ",\"group\":" + num(c.group) +
            ",\"state\":" + num(c.state) + ",\"pinned\":" + num(c.pinned) + ",\"points\":[";
    for (uint32_t k = 0; k < n; ++k) {
      json += std::string(k ? "," : "") + "[" + num(points[i][k].y) + "," + num(points[i][k].x) + "]";
    }
    json += "]}";
  }
  // Member counts as pruning keeps them, sometimes emptied.
  for (auto& g : groups) {
    // One group in five has its count zeroed after counting, so counts can disagree with the
    // candidates.
    if (rng.below(5) == 0) g.members = 0;
  }
  json += "],\"groups\":[";
  for (uint32_t g = 0; g < group_count; ++g) {
    json += std::string(g ? "," : "") + "[" + num(groups[g].index) + "," + num(groups[g].members) + "]";
  }
  // Maps a returned pointer back to its candidate index; null gives -1.
  auto index_of = [&](const qmx_update_candidate* c) -> int64_t {
    for (uint32_t i = 0; i < count; ++i) {
      if (list[i] == c) return i;
    }
    return -1;
  };
  qmx_multitemplate* mt = qmx_multitemplate_create(5);
  // The first and coverage choices are made before any random seeding.
  json += "],\"first\":" + num(index_of(qmx_victim_first(mt, groups.data(), group_count, list.data(), count)));
  json += ",\"coverage\":" + num(index_of(qmx_victim_coverage(mt, groups.data(), group_count, list.data(), count)));
  // Seeding reads the candidates; the seed is recorded before the three random picks.
  qmx_multitemplate_seed_random(mt, list.data(), count);
  json += ",\"seed\":" + num(static_cast<int64_t>(mt->random_state)) + ",\"random\":[";
  for (int k = 0; k < 3; ++k) {
    const int64_t pick = index_of(qmx_victim_random(mt, groups.data(), group_count, list.data(), count));
    // Each pick is recorded with the random state after it, written as a quoted string.
    json += std::string(k ? "," : "") + "[" + num(pick) + ",\"" + std::to_string(mt->random_state) + "\"]";
  }
  json += "]}";
  qmx_multitemplate_release(mt);
  for (qmx_template* t : templates) qmx_template_release(t);
  return json;
}

// One generator runs through containers, stores and victim cases in that order, count of each, so
// seed and count fix every file. Any failure returns 1 and may leave earlier files behind.
int write_mode(const std::string& dir, uint64_t seed, uint32_t count) {
  Rng rng{seed};
  std::string json = "{\"containers\":[";
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<Part> parts;
    qmx_template* t = random_container(rng, &parts);
    if (!t) return 1;
    const std::string name = "c" + std::to_string(i) + ".bin";
    // The container's raw bytes are the file.
    if (!write_file(dir + "/" + name, t->data, t->length)) return 1;
    qmx_template_release(t);
    json += std::string(i ? "," : "") + "{\"file\":\"" + name + "\",\"parts\":[";
    for (size_t k = 0; k < parts.size(); ++k) {
      json += std::string(k ? "," : "") + "[" + num(parts[k].type) + "," + hex(parts[k].data) + "]";
    }
    json += "]}";
  }
  json += "],\"stores\":[";
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<StoredTemplate> templates;
    std::vector<Attr> globals;
    qmx_template_store* store = random_store(rng, &templates, &globals);
    qmx_template* p = nullptr;
    // Stores are serialized through the multitemplate writer; a nonzero result aborts.
    if (qmx_multitemplate_write(store, &p) != 0) return 1;
    const std::string name = "s" + std::to_string(i) + ".bin";
    if (!write_file(dir + "/" + name, p->data, p->length)) return 1;
    qmx_template_release(p);
    qmx_template_store_destroy(store);
    json += std::string(i ? "," : "") + "{\"file\":\"" + name + "\",\"globals\":" + json_attrs(globals) +
            ",\"templates\":[";
    for (size_t k = 0; k < templates.size(); ++k) {
      const StoredTemplate& st = templates[k];
      json += std::string(k ? "," : "") + "{\"key\":" + num(st.key) + ",\"type\":" + num(st.type) +
              ",\"data\":" + hex(st.data) + ",\"attrs\":" + json_attrs(st.attrs) + "}";
    }
    json += "]}";
  }
  json += "],\"victims\":[";
  for (uint32_t i = 0; i < count; ++i) json += std::string(i ? "," : "") + victim_case(rng);
  json += "]}";
  const std::string path = dir + "/cases.json";
  // cases.json is written last, only after every file succeeded.
  return write_file(path, reinterpret_cast<const uint8_t*>(json.data()), json.size()) ? 0 : 1;
}

// ---- Reading what Python wrote ----

std::string read_container(const std::vector<uint8_t>& bytes) {
  // Wraps Python's bytes as an external 'T' template and reports the check at levels 0, 1 and 2,
  // the empty test and the parsed list, or null when parsing fails.
  qmx_template* t = qmx_template_create_external('T', bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::string s = "{\"check\":[" + num(qmx_multipart_check(t, 0)) + "," + num(qmx_multipart_check(t, 1)) + "," +
                  num(qmx_multipart_check(t, 2)) + "],\"empty\":" + num(qmx_multipart_is_empty(t)) + ",\"list\":";
  qmx_part_list* list = qmx_multipart_parse(t);
  if (!list) {
    s += "null";
  } else {
    s += "{\"version\":" + num(list->version) + ",\"header_crc\":" + num(list->header_crc) + ",\"parts\":[";
    for (int i = 0; i < list->count; ++i) {
      const qmx_part_entry& e = list->entries[i];
      // Each entry as [type, crc, "hex data"].
      s += std::string(i ? "," : "") + "[" + num(e.type) + "," + num(e.crc) + "," + hex(e.data, e.length) + "]";
    }
    s += "]}";
    // The list is freed with the heap allocator.
    tee_heap_free(list);
  }
  qmx_template_release(t);
  return s + "}";
}

// The attributes in list order, walked through the store's own records (an
// attribute of id 0 cannot be stepped past with qmx_template_store_attr_next).
std::string attrs_of(const qmx_store_attr* attr) {
  // Follows the next pointers until null, so the output keeps list order.
  std::string s = "[";
  for (bool first = true; attr; attr = attr->next, first = false) {
    s += std::string(first ? "" : ",") + "[" + num(attr->id) + "," + hex(attr->data, attr->length) + "]";
  }
  return s + "]";
}

std::string read_store(const std::vector<uint8_t>& bytes) {
  // The result code of the store parse is always reported; on success the store is dumped and
  // serialized again so Python can compare bytes. The settings come from a separate
  // deserialization.
  qmx_template* p = qmx_template_create_external('P', bytes.data(), static_cast<uint32_t>(bytes.size()));
  qmx_template_store* store = nullptr;
  const int rc = qmx_multitemplate_parse(p, &store);
  std::string s = "{\"rc\":" + num(rc);
  if (rc == 0) {
    s += ",\"globals\":" + attrs_of(store->global_attrs) + ",\"templates\":[";
    // Starting from QMX_STORE_GLOBAL_KEY, next_key is expected to yield the nodes' keys in node
    // order.
    int32_t key = QMX_STORE_GLOBAL_KEY;
    bool first = true;
    for (const qmx_store_node* node = store->first; node; node = node->next) {
      // Keys step through the store's own interface.
      if (!qmx_template_store_next_key(store, &key) || key != node->key) fprintf(stderr, "key order differs\n");
      const qmx_template* t = node->tpl;
      s += std::string(first ? "" : ",") + "{\"key\":" + num(key) + ",\"type\":" + num(qmx_template_get_type(t)) +
           ",\"data\":" + hex(t->data, t->length) + ",\"attrs\":" + attrs_of(node->attrs) + "}";
      first = false;
    }
    s += "]";
    qmx_template* again = nullptr;
    qmx_multitemplate_write(store, &again);
    // A failed rewrite leaves `again` null and prints null.
    s += ",\"rewritten\":" + (again ? hex(again->data, again->length) : std::string("null"));
    qmx_template_release(again);
    qmx_template_store_destroy(store);
  }
  // Runs even when the store parse failed; a null result gives "settings": null.
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
  s += ",\"settings\":";
  if (!mt) {
    s += "null";
  } else {
    s += "{\"capacity\":" + num(mt->capacity) + ",\"update\":" + num(mt->update_enabled) +
         ",\"flag0\":" + num(mt->flag0) + ",\"max_size\":" + num(mt->max_size) +
         ",\"ungrouped\":" + num(mt->ungrouped) + ",\"quotas\":[";
    for (int i = 0; i < mt->quota_count; ++i) {
      s += std::string(i ? "," : "") + "[" + num(mt->quotas[i].type) + "," + num(mt->quotas[i].quota) + "]";
    }
    s += "]}";
  }
  qmx_multitemplate_release(mt);
  qmx_template_release(p);
  return s + "}";
}

// Files go in readdir order and are keyed by name in one JSON object on stdout; an unreadable file
// is read as empty bytes.
int read_mode(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 1;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if ((name.ends_with(".korvane") || name.ends_with(".qxmt"))) names.push_back(name);
  }
  closedir(d);
  printf("{");
  for (size_t i = 0; i < names.size(); ++i) {
    const std::vector<uint8_t> bytes = read_file(dir + "/" + names[i]);
    // The suffix picks the reader: .korvane as a container, .qxmt as a store.
    const std::string result = names[i].ends_with(".korvane") ? read_container(bytes) : read_store(bytes);
    printf("%s\"%s\":%s", i ? "," : "", names[i].c_str(), result.c_str());
  }
  printf("}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Numbers go through strtoull/strtoul unchecked, so a non-numeric seed or count reads as 0.
  if (argc == 5 && std::string(argv[1]) == "write") {
    return write_mode(argv[2], strtoull(argv[3], nullptr, 10), static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)));
  }
  if (argc == 3 && std::string(argv[1]) == "read") return read_mode(argv[2]);
  // Wrong arguments print the usage and exit with 2, apart from 1 for failures in the modes.
  fprintf(stderr, "usage: core_corpus write <dir> <seed> <count> | read <dir>\n");
  return 2;
}
