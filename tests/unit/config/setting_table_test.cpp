// Each row of the settings table pairs its keys with the right members.
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/setting_table.hpp"
#include "config/settings.hpp"
#include "core/json_strict.hpp"

namespace qb {
namespace {

using ojson = nlohmann::ordered_json;

// A value other than `v` that every store rule keeps as it is.
template <class T>
T other_than(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v + "x";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return v == std::vector<std::string>{"ja"} ? std::vector<std::string>{"ko"}
                                               : std::vector<std::string>{"ja"};
  } else {
    return static_cast<T>(v + 1);
  }
}

std::vector<std::string> keys_that_differ(const ojson& a, const ojson& b) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.items()) {
    if (!b.contains(key) || b[key] != value) keys.push_back(key);
  }
  return keys;
}

// The config file holds a change under the row's key alone and reads it back;
// the dashboard's JSON shows it under the row's dashboard key alone (or not
// at all for a hidden setting), and a POST of that JSON stores it back.
TEST(SettingTable, EachSettingTravelsUnderItsOwnKeys) {
  const Config base{};
  const ojson base_file = ojson::parse(base.to_json());
  const ojson base_view = Settings::from_config(base).json_object();
  for_each_setting([&](const auto& row) {
    SCOPED_TRACE(std::string(row.key));
    Config changed = base;
    changed.*row.member = other_than(base.*row.member);

    const std::string file = changed.to_json();
    EXPECT_EQ(keys_that_differ(ojson::parse(file), base_file),
              std::vector<std::string>{std::string(row.key)});
    auto read = Config::from_json(file);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, changed);

    const ojson view = Settings::from_config(changed).json_object();
    if constexpr (!std::decay_t<decltype(row)>::shown) {
      EXPECT_EQ(view, base_view);
    } else if (row.place >= 0) {  // else a key that only a POST carries
      EXPECT_EQ(keys_that_differ(view, base_view),
                std::vector<std::string>{std::string(row.view_key)});
      const std::string text = view.dump();
      auto doc = parse_strict_document(text);
      ASSERT_TRUE(doc.has_value());
      auto posted = Settings::from_document(*doc, text);
      ASSERT_TRUE(posted.has_value()) << posted.error();
      Config stored = base;
      posted->store_into(stored);
      EXPECT_EQ(stored, changed);
    }
  });
}

}  // namespace
}  // namespace qb
