// Configuration items set by name for one test and put back when the scope
// goes (in reverse order, so an item set twice gets its first value back).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "fp_config.h"

namespace fp::test {

class ConfigScope {
 public:
  ConfigScope() = default;
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;
  ~ConfigScope() { restore(); }

  void set(const char* name, int32_t value) {
    fp_config_item* item = fp_config_find_item(name);
    if (item == nullptr) {
      ADD_FAILURE() << "no configuration item " << name;
      return;
    }
    saved_.emplace_back(item, item->value);
    item->value = value;
    fp_config_reset_cache();
  }

  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) it->first->value = it->second;
    saved_.clear();
    fp_config_reset_cache();
  }

 private:
  std::vector<std::pair<fp_config_item*, int32_t>> saved_;
};

}  // namespace fp::test
