/*
 * Tries one file on the simulated device: creating it fails with ERROR_PATH_NOT_FOUND until its
 * folder exists, then bytes written under one letter case are read back under another, and the
 * balance must be clean after CloseHandle.
 */
#include "support/support.h"

namespace {
using testing_support::DeviceTest;
class SmokeTest : public DeviceTest {};
TEST_F(SmokeTest, CreateFile_NewFile_Writes) {
  HANDLE h = CreateFile(u"\\flashdisk\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  MakeDir(u"\\flashdisk");
  h = CreateFile(u"\\FLASHDISK\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(::WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadFile(u"\\flashdisk\\A.TXT"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}
}  // namespace
