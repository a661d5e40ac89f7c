// Run-time loading: only bare names, from the library's own folder.
#include <gtest/gtest.h>

#include <string>

#include "platform/library.h"
#include "stage.h"

namespace {

TEST(Library, LoadsBareNamesFromItsOwnFolderOnly) {
  // The file exists at each of these paths; only the bare name is taken.
  std::string absolute = test_support::stage_dir() + "/bin/libattribhub.so";
  for (const std::string &refused : {absolute, std::string("../bin/libattribhub.so"), std::string("./libattribhub.so"),
                                     std::string("")})
    EXPECT_EQ(os_load_library(refused.c_str()), nullptr) << refused;
  EXPECT_EQ(os_load_library(nullptr), nullptr);
  EXPECT_EQ(os_load_library("libnothing-of-that-name.so"), nullptr);

  os_library_t library = os_load_library("libattribhub.so");
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(test_support::is_loaded(absolute));
  EXPECT_NE(os_get_proc_address(library, "attrib_mngr_init"), nullptr);
  EXPECT_EQ(os_get_proc_address(library, "no_such_entry_point"), nullptr);
  os_test_hide_proc_address("attrib_mngr_init");
  EXPECT_EQ(os_get_proc_address(library, "attrib_mngr_init"), nullptr);
  os_test_hide_proc_address(nullptr);
  EXPECT_NE(os_get_proc_address(library, "attrib_mngr_init"), nullptr);
  os_unload_library(library);
  EXPECT_FALSE(test_support::is_loaded(absolute));
  os_unload_library(nullptr);
}

}  // namespace
